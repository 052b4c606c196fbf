#include "state/folders.hpp"

#include "base/files.hpp"
#include "platform/system.hpp"

namespace qf {

namespace fs = std::filesystem;

namespace {
// An empty or relative value counts as not set: a relative root would move with the
// working folder.
std::optional<fs::path> absolute_env_path(const char* name) {
    auto value = env_var(name);
    if (!value || value->empty()) return std::nullopt;
    fs::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}
}  // namespace

std::optional<fs::path> app_data_dir() {
    std::optional<fs::path> root = absolute_env_path("APPDATA");
    if (!root) root = absolute_env_path("XDG_CONFIG_HOME");
    if (!root) {
        if (auto home = absolute_env_path("HOME")) root = *home / ".config";
    }
    if (!root) return std::nullopt;
    return *root / APP_DATA_FOLDER_NAME;
}

Result<fs::path> ensure_app_data_dir() {
    auto dir = app_data_dir();
    if (!dir) return fail(NO_CONFIG_DIR);
    TRY_PREFIXED("create config dir: ", create_dir_all(*dir, PRIVATE_DIR_MODE));
    return *dir;
}

}  // namespace qf
