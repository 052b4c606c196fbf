#pragma once
// Reading a command's arguments by key from the object a page sent. A key that is missing,
// or whose value is not of the command's type, refuses the call before its body does
// anything. The failure text names the key and the command (never the value) and goes to
// the log; the page gets the translated text of "error.fix_request".

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "state/settings.hpp"

namespace qf {

// "invalid args `<key>` for command `<command>`: <what>".
[[nodiscard]] std::string argument_error_text(std::string_view command, std::string_view key, std::string_view what);

// A JSON string.
[[nodiscard]] Result<std::string> text_arg(const Json& args, std::string_view command, std::string_view key);
// Any JSON number, integer or not.
[[nodiscard]] Result<double> number_arg(const Json& args, std::string_view command, std::string_view key);
// true or false.
[[nodiscard]] Result<bool> bool_arg(const Json& args, std::string_view command, std::string_view key);
// A whole settings record, read by the rules of settings_from_json.
[[nodiscard]] Result<Settings> settings_arg(const Json& args, std::string_view command, std::string_view key);

// What the page is told when its arguments do not convert; the text goes to the log.
[[nodiscard]] std::string refuse_arguments(std::string_view error_text);

}  // namespace qf
