/*
 * Starts a child with posix_spawnp and collects its exit status on a detached thread, so neither
 * call waits for the child to end.
 */
#include "platform/linux/spawn.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/thread.hpp"

extern char** environ;

namespace qf {

Result<pid_t> spawn_program(std::vector<std::string> argv) {
    if (argv.empty()) return fail("no program to start");
    std::vector<char*> pointers;
    // These point into argv's own strings, so argv must outlive the spawn call.
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return fail(os_error_text(rc));
    int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    if (rc == 0) rc = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(os_error_text(rc));
    return pid;
}

void reap_in_background(pid_t pid) {
    (void)spawn_detached([pid] {
        int status = 0;
        // A signal may interrupt the wait; only then is it tried again.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
}

}  // namespace qf
