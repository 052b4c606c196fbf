// Loaded into the program by a test (LD_PRELOAD): one line for each change of the
// environment, to the file that QUILLFEN_ENVIRONMENT_WATCH names, saying whether the program
// had started a thread by then: "before NAME" or "after NAME". Threads that libraries start
// as they load, before main (WebKit's allocator has one), are theirs and do not count. Calls
// that change nothing (a value the user set kept, an absent name removed) are no change.
// Names only, never values. The watch takes itself out of the environment, so the programs
// the program starts run without it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int in_main;
static atomic_int threads_started;
static int report_fd = -1;

// The C library's own, looked up on first use: other libraries' constructors may call them
// before this one's.
#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))
typedef int (*setenv_fn)(const char*, const char*, int);
typedef int (*unsetenv_fn)(const char*);
typedef int (*putenv_fn)(char*);
typedef int (*clearenv_fn)(void);
typedef int (*pthread_create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
typedef int (*main_fn)(int, char**, char**);
typedef int (*start_main_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);

__attribute__((constructor)) static void start_watch(void) {
    const char* path = getenv("QUILLFEN_ENVIRONMENT_WATCH");
    if (path) report_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    unsetenv_fn real_unsetenv = REAL("unsetenv", unsetenv_fn);
    real_unsetenv("QUILLFEN_ENVIRONMENT_WATCH");
    real_unsetenv("LD_PRELOAD");
}

// `name` ends at its '=' (putenv's "NAME=VALUE") or at its end.
static void report(const char* name) {
    if (report_fd < 0) return;
    char line[256];
    const char* when = atomic_load(&threads_started) ? "after " : "before ";
    size_t used = strlen(when);
    memcpy(line, when, used);
    for (const char* c = name; *c && *c != '=' && used < sizeof line - 1; ++c) line[used++] = *c;
    line[used++] = '\n';
    (void)!write(report_fd, line, used);
}

int setenv(const char* name, const char* value, int overwrite) {
    const char* old = getenv(name);
    if (!old || (overwrite && strcmp(old, value) != 0)) report(name);
    return REAL("setenv", setenv_fn)(name, value, overwrite);
}

int unsetenv(const char* name) {
    if (getenv(name)) report(name);
    return REAL("unsetenv", unsetenv_fn)(name);
}

int putenv(char* string) {
    report(string);
    return REAL("putenv", putenv_fn)(string);
}

int clearenv(void) {
    report("clearenv");
    return REAL("clearenv", clearenv_fn)();
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
    if (atomic_load(&in_main)) atomic_store(&threads_started, 1);
    return REAL("pthread_create", pthread_create_fn)(thread, attributes, start, argument);
}

static main_fn program_main;

static int watched_main(int argc, char** argv, char** envp) {
    atomic_store(&in_main, 1);
    return program_main(argc, argv, envp);
}

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    program_main = main;
    return REAL("__libc_start_main", start_main_fn)(watched_main, argc, argv, init, fini, rtld_fini, stack_end);
}
