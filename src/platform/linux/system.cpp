/*
 * Looks up what the process knows of its surroundings; an unset variable or an unreadable link
 * gives nullopt, a variable set to nothing an empty string.
 */
#include "platform/system.hpp"

#include <cstdlib>
#include <system_error>

namespace qf {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

}  // namespace qf
