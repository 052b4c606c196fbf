#include "state/history_owner.hpp"

#include "state/folders.hpp"
#include "state/history.hpp"
#include "state/log.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace qf {

namespace fs = std::filesystem;

namespace {

// Creates the folder and writes the marker of a non-empty user id.
Status write_history_owner(const fs::path& path, std::string_view user_id) {
    if (auto made = create_dir_all(path.parent_path()); !made) return fail("create config dir: " + made.error());
    if (auto written = write_file_atomic(path, history_owner_marker(user_id)); !written) {
        return fail("write history owner: " + written.error());
    }
    return {};
}

// The file's text when it can be read as UTF-8.
std::optional<std::string> read_owner_text(const fs::path& path) {
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::optional<fs::path> history_owner_path() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / HISTORY_OWNER_FILE_NAME;
}

std::string history_owner_marker(std::string_view user_id) {
    std::string input(HISTORY_OWNER_MARKER_PREFIX);
    input += user_id;
    return sha256_hex(input);
}

std::optional<std::string> read_history_owner() {
    auto path = history_owner_path();
    if (!path) return std::nullopt;
    auto text = read_owner_text(*path);
    if (!text) return std::nullopt;
    return std::string(trim_white_space(*text));
}

Status claim_history_owner(std::string_view user_id) {
    auto path = history_owner_path();
    if (!path) return {};
    auto lock = lock_history();
    if (!user_id.empty()) {
        auto stored = read_history_owner();
        if (stored && *stored == history_owner_marker(user_id)) return {};
    }
    if (auto cleared = clear_history_file(); !cleared) return cleared;
    if (user_id.empty()) return forget_history_owner();
    return write_history_owner(*path, user_id);
}

void adopt_history_owner(std::string_view user_id) {
    auto path = history_owner_path();
    if (!path) return;
    auto lock = lock_history();
    if (read_owner_text(*path)) return;
    if (user_id.empty()) return;
    if (auto written = write_history_owner(*path, user_id); !written) {
        log_line("history owner not recorded: " + written.error());
    }
}

Status forget_history_owner() {
    auto path = history_owner_path();
    if (!path) return {};
    auto lock = lock_history();
    if (auto removed = remove_file_if_exists(*path); !removed) return fail("forget history owner: " + removed.error());
    return {};
}

}  // namespace qf
