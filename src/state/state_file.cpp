/*
 * Finds, reads and replaces whole state files in the app-data folder. What a read reports decides
 * what the following write does first, so the caller has to carry that result from one to the
 * other.
 */
#include "state/state_file.hpp"

#include <system_error>

#include "base/files.hpp"
#include "state/log.hpp"

namespace qf {

namespace fs = std::filesystem;

std::optional<fs::path> state_file_path(const StateFile& file) {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / file.name;
}

Result<std::string, StateFound> read_state_text(const fs::path& path) {
    auto text = read_file(path);
    // A failed read does not tell an absent file from a blocked one, so existence is tested
    // afterwards.
    if (!text) return fail(path_exists(path) ? StateFound::Unreadable : StateFound::Missing);
    return std::move(*text);
}

Status make_state_folder(const fs::path& path) {
    TRY_PREFIXED("create config dir: ", create_dir_all(path.parent_path()));
    return {};
}

Status replace_state_file(const StateFile& file, const fs::path& path, StateFound found, std::string_view bytes) {
    const std::string context = std::string("write ") + file.what + ": ";
    if (found == StateFound::Unreadable) {
        std::error_code ec;
        // The move comes before the write, which would otherwise replace the unreadable content; a
        // failed move returns with that content still in place.
        fs::rename(path, path.parent_path() / file.unreadable_name, ec);
        if (ec) return fail(context + os_error_text(ec.value()));
        log_line(std::string(file.name) + " could not be read; set aside as " + file.unreadable_name);
    }
    TRY_PREFIXED(context, write_file_atomic(path, bytes));
    return {};
}

}  // namespace qf
