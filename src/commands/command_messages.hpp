#pragma once
// A command's failure as one log line and the translated text the page shows. The key and
// the technical cause go to the log; only the text of the key reaches the page.

#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Logs "<key>: <error>" and returns the text of the key.
[[nodiscard]] std::string error_to_message(std::string_view key, std::string_view error);

// The same; an absent error (the user turned the program off in the system's startup
// settings) is logged as "turned off in the system startup settings".
[[nodiscard]] std::string startup_error_to_message(std::string_view key, const std::optional<std::string>& error);

// error_to_message with the key "general.export_failed".
[[nodiscard]] std::string export_error_to_message(std::string_view error);

}  // namespace qf
