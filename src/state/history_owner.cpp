/*
 * Ties the local history to one account through a marker file holding a hash of the user id. A
 * sign-in first claims the history: the old files are renamed aside and the marker is changed. The
 * returned claim then goes either to settle_history_claim, which deletes the set-aside files, or
 * to revert_history_claim, which brings them and the old marker back. Marker and files change
 * together under the recursive history lock, which these functions can take again while a caller
 * holds it.
 */
#include "state/history_owner.hpp"

#include <array>
#include <system_error>
#include <vector>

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
    TRY_PREFIXED("create config dir: ", create_dir_all(path.parent_path()));
    TRY_PREFIXED("write history owner: ", write_file_atomic(path, history_owner_marker(user_id)));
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

// Equal ids give equal markers, so accounts are compared by hash and the id itself is not written
// to the file.
std::string history_owner_marker(std::string_view user_id) {
    std::string input(HISTORY_OWNER_MARKER_PREFIX);
    input += user_id;
    return sha256_hex(input);
}

// Trimming lets a marker with a trailing newline still match. An empty file gives an empty string,
// not none: it counts as an owner that matches no account.
std::optional<std::string> read_history_owner() {
    auto path = history_owner_path();
    if (!path) return std::nullopt;
    auto text = read_owner_text(*path);
    if (!text) return std::nullopt;
    return std::string(trim_white_space(*text));
}

namespace {

// history.json and its unreadable copy: the files that hold an account's texts.
std::array<fs::path, 2> history_files(const fs::path& history) {
    return {history, history.parent_path() / HISTORY_UNREADABLE_FILE_NAME};
}

fs::path set_aside_name(const fs::path& file) { return fs::path(file) += HISTORY_SET_ASIDE_SUFFIX; }

// Renames each history file to its set-aside name; a missing one leaves no stale set-aside
// copy behind. After a failure the files are as they were.
Status set_history_aside(const fs::path& history) {
    std::vector<fs::path> renamed;
    for (const fs::path& file : history_files(history)) {
        Status step;
        if (path_exists(file)) {
            std::error_code ec;
            fs::rename(file, set_aside_name(file), ec);
            if (ec) step = fail(os_error_text(ec.value()));
            else renamed.push_back(file);
        } else {
            // A stale copy left here would later be taken by put_history_back for a file of this
            // claim and restored.
            step = remove_file_if_exists(set_aside_name(file));
        }
        // If the second file fails, the first has already been renamed and is moved back here,
        // before the error is returned.
        if (!step) {
            for (const fs::path& back : renamed) {
                std::error_code ignored;
                fs::rename(set_aside_name(back), back, ignored);
            }
            return fail("clear history: " + step.error());
        }
    }
    return {};
}

// Only files with a set-aside copy are touched; the rename replaces a file of the original name
// written in the meantime.
Status put_history_back(const fs::path& history) {
    for (const fs::path& file : history_files(history)) {
        if (!path_exists(set_aside_name(file))) continue;
        std::error_code ec;
        fs::rename(set_aside_name(file), file, ec);
        if (ec) return fail("restore history: " + os_error_text(ec.value()));
    }
    return {};
}

// The marker step of a claim: the new account's marker, or none for an empty user id.
Status rewrite_history_owner(const fs::path& path, std::string_view user_id) {
    if (user_id.empty()) return forget_history_owner();
    return write_history_owner(path, user_id);
}

}  // namespace

Result<HistoryClaim> claim_history_owner(std::string_view user_id) {
    auto path = history_owner_path();
    auto history = history_path();
    if (!path || !history) return HistoryClaim{};
    auto lock = lock_history();
    // An empty user id skips the comparison and so always sets the history aside, even when no
    // marker is stored.
    if (!user_id.empty()) {
        auto stored = read_history_owner();
        // The account already owns the history. The claim stays unchanged, which turns a later
        // settle or revert into a no-op.
        if (stored && *stored == history_owner_marker(user_id)) return HistoryClaim{};
    }
    HistoryClaim claim;
    claim.changed = true;
    // Read raw rather than through read_history_owner, so that a revert writes back the exact
    // text, untrimmed.
    if (auto previous = read_file(*path)) claim.previous_marker = std::move(*previous);
    TRY(set_history_aside(*history));
    // What an interrupted write left holds no more than a part of the set-aside file.
    Status step = remove_atomic_write_leftovers(*history);
    if (!step) step = fail("clear history: " + step.error());
    // The marker comes last, once the old texts are out of the way. If it fails, only the renames
    // need undoing, which the next block does.
    if (step) step = rewrite_history_owner(*path, user_id);
    if (!step) {
        (void)put_history_back(*history);
        return fail(step.error());
    }
    return claim;
}

// Ends a successful sign-in. The new marker and any history.json written since the claim stay.
Status settle_history_claim(const HistoryClaim& claim) {
    auto history = history_path();
    if (!claim.changed || !history) return {};
    auto lock = lock_history();
    for (const fs::path& file : history_files(*history)) {
        TRY_PREFIXED("clear history: ", remove_file_if_exists(set_aside_name(file)));
    }
    return {};
}

Status revert_history_claim(const HistoryClaim& claim) {
    auto path = history_owner_path();
    auto history = history_path();
    if (!claim.changed || !path || !history) return {};
    auto lock = lock_history();
    // The texts return before the marker does; if that fails, the marker is left as the claim set
    // it.
    TRY(put_history_back(*history));
    if (claim.previous_marker) {
        TRY_PREFIXED("restore history owner: ", write_file_atomic(*path, *claim.previous_marker));
    } else {
        TRY_PREFIXED("restore history owner: ", remove_file_if_exists(*path));
    }
    return {};
}

// Records an owner only where no readable marker exists, without touching the history, unlike a
// claim. A failed write is only logged, as the caller gets no result.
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

// Without a marker, add_history_record accepts a record from any account until a claim or an
// adoption writes a new one.
Status forget_history_owner() {
    auto path = history_owner_path();
    if (!path) return {};
    auto lock = lock_history();
    TRY_PREFIXED("forget history owner: ", remove_file_if_exists(*path));
    return {};
}

}  // namespace qf
