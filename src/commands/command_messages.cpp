#include "commands/command_messages.hpp"

#include "state/autostart.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"

namespace qf {

std::string error_to_message(std::string_view key, std::string_view error) {
    std::string line(key);
    line += ": ";
    line += error;
    log_line(line);
    return t(key);
}

std::string startup_error_to_message(std::string_view key, const std::optional<std::string>& error) {
    return error_to_message(key, error ? std::string_view(*error) : std::string_view(STARTUP_DISABLED_BY_USER_TEXT));
}

std::string export_error_to_message(std::string_view error) { return error_to_message("general.export_failed", error); }

}  // namespace qf
