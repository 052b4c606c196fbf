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

// The history step of a sign-in with `user_id`: the history stays only when the stored
// marker names this (non-empty) account; otherwise history.json is deleted and the marker
// rewritten, or deleted for an empty user id. Skipped when there is no app-data folder.
// Errors: "clear history: ...", "create config dir: ...", "write history owner: ...",
// "forget history owner: ...". The caller stores the session afterwards, and when that
// fails calls forget_history_owner so that the marker names no account whose session was
// never stored.
[[nodiscard]] Status claim_history_owner(std::string_view user_id);

// Gives the present history to `user_id` when no marker can be read and the id is not empty;
// a readable marker, whatever it holds, stays. Failures are logged only.
void adopt_history_owner(std::string_view user_id);

// Deletes history-owner; a missing file (or no folder) is success.
// Error: "forget history owner: ...".
[[nodiscard]] Status forget_history_owner();

}  // namespace qf
