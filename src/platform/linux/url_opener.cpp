#include "platform/linux/url_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/thread.hpp"

extern char** environ;

namespace qf {

namespace {

Status verdict(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return fail("xdg-open failed with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

}  // namespace

Status XdgUrlOpener::open(std::string_view url) {
    std::string program = "xdg-open";
    std::string address(url);
    // "--" is not understood by xdg-open; an address starting with "-" would read as an option.
    if (address.starts_with("-")) return fail("refusing an address that starts with '-'");
    char* argv[] = {program.data(), address.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return fail(os_error_text(rc));

    // A quick failure (no handler, bad address) is reported; a handler that is still
    // running after the wait counts as opened.
    auto deadline = std::chrono::steady_clock::now() + m_config.verdict_wait;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return verdict(status);
        if (done < 0 && errno != EINTR) return fail("xdg-open: " + os_error_text(errno));
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reap it later, off this thread, so no zombie is left. Without a thread the child
    // stays a zombie until the program ends: harmless, and better than blocking here.
    (void)spawn_detached([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    return {};
}

}  // namespace qf
