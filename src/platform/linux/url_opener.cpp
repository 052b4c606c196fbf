#include "platform/linux/url_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "base/files.hpp"

extern char** environ;

namespace qf {

Status XdgUrlOpener::open(std::string_view url) {
    std::string program = "xdg-open";
    std::string address(url);
    // "--" is not understood by xdg-open; an address starting with "-" would read as an option.
    if (address.starts_with("-")) return fail("refusing an address that starts with '-'");
    char* argv[] = {program.data(), address.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return fail(os_error_text(rc));
    // xdg-open hands over to the handler and returns soon; reap it so no zombie is left.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return fail("xdg-open failed with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

}  // namespace qf
