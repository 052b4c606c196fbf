#pragma once
// Process facts the operating system knows: environment variables and the executable.

#include <filesystem>
#include <optional>
#include <string>

namespace qf {

// The variable's value, or none when it is not set.
[[nodiscard]] std::optional<std::string> env_var(const char* name);

// The running executable's full path, or none when the system cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

}  // namespace qf
