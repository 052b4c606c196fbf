#pragma once
// The marker file "history-owner": which account the history in history.json belongs to, as
// the SHA-256 of "quillfen-history-owner-v1:" and the account's user id, in lower-case hex.
// An empty user id never gets a marker.
//
// Every step here runs under the history lock (see history.hpp), so no addition or
// retention run falls between reading the marker and acting on it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qf {

inline constexpr const char* HISTORY_OWNER_FILE_NAME = "history-owner";
inline constexpr std::string_view HISTORY_OWNER_MARKER_PREFIX = "quillfen-history-owner-v1:";

// history-owner in the app-data folder; none when there is no such folder.
[[nodiscard]] std::optional<std::filesystem::path> history_owner_path();

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string history_owner_marker(std::string_view user_id);

// The stored marker with white space trimmed at both ends; none when the file is missing,
// unreadable or not UTF-8.
[[nodiscard]] std::optional<std::string> read_history_owner();

// What the history step of a sign-in changed, so that a sign-in whose session cannot be
// stored gives the previous account back its history and marker.
struct HistoryClaim {
    bool changed = false;  // the history was set aside and the marker rewritten or deleted
    std::optional<std::string> previous_marker;  // the marker file's bytes before; none: no file
};

// The history step of a sign-in with `user_id`: the history stays only when the stored
// marker names this (non-empty) account; otherwise history.json (and its unreadable copy)
// is set aside by renaming and the marker rewritten, or deleted for an empty user id.
// Skipped when there is no app-data folder. After a failure nothing has changed. Errors:
// "clear history: ...", "create config dir: ...", "write history owner: ...",
// "forget history owner: ...". The caller stores the session afterwards and then settles
// the claim (success) or reverts it (failure).
[[nodiscard]] Result<HistoryClaim> claim_history_owner(std::string_view user_id);

// The new session was stored: the set-aside history is deleted. Error: "clear history: ...".
[[nodiscard]] Status settle_history_claim(const HistoryClaim& claim);

// The new session was not stored: the set-aside history goes back (over anything written
// meanwhile) and so does the previous marker. Errors: "restore history: ...",
// "restore history owner: ...".
[[nodiscard]] Status revert_history_claim(const HistoryClaim& claim);

// Gives the present history to `user_id` when no marker can be read and the id is not empty;
// a readable marker, whatever it holds, stays. Failures are logged only.
void adopt_history_owner(std::string_view user_id);

// Deletes history-owner; a missing file (or no folder) is success.
// Error: "forget history owner: ...".
[[nodiscard]] Status forget_history_owner();

}  // namespace qf
