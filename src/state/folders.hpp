#pragma once
// The per-user application data folder that holds settings, history and account state.

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace qf {

inline constexpr const char* NO_CONFIG_DIR = "cannot locate a config directory";
inline constexpr const char* APP_DATA_FOLDER_NAME = "Quillfen";

// The folder "Quillfen" under APPDATA when that is set and absolute, else under
// $XDG_CONFIG_HOME, else under ~/.config; none when no such root is known. Worked out
// anew on every call; nothing is created.
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir();

// The folder, created (0700) when missing. Fails with NO_CONFIG_DIR when there is none,
// or with "create config dir: " and the system's text.
[[nodiscard]] Result<std::filesystem::path> ensure_app_data_dir();

}  // namespace qf
