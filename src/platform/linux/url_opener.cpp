#include "platform/linux/url_opener.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "platform/linux/spawn.hpp"

namespace qf {

namespace {

Status verdict(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return fail("xdg-open failed with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

}  // namespace

Status XdgUrlOpener::open(std::string_view url) {
    // "--" is not understood by xdg-open; an address starting with "-" would read as an option.
    if (url.starts_with("-")) return fail("refusing an address that starts with '-'");
    auto pid = TRY(spawn_program({"xdg-open", std::string(url)}));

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
    reap_in_background(pid);
    return {};
}

}  // namespace qf
