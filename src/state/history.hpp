#pragma once
// The history of dictated results, newest first, in history.json in the app-data folder,
// and the retention rule that ages it out.
//
// Every operation reads the file whole and, when it changes anything, writes it whole
// (atomically). Every read-change-write of history.json and history-owner runs under the
// one history lock, so an addition, a deletion, a clear, a retention run and an owner step
// never lose each other's change.
//
// Lock order: SIGN_IN_LOCK, then SESSION_LOCK, before the history lock. Code holding the
// history lock never takes either, another lock of the program, or waits on the network.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "state/settings.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/clock.hpp"

namespace qf {

struct Record {
    std::string id;         // opaque; a random UUID made by the round
    std::uint64_t at = 0;   // Unix seconds when the round made it
    std::string text;
    bool written = false;   // the text reached the target window

    bool operator==(const Record&) const = default;
};

inline constexpr std::size_t HISTORY_MAX_RECORDS = 200;
inline constexpr std::uint64_t HISTORY_RETENTION_INTERVAL_SECS = 3600;
inline constexpr const char* HISTORY_FILE_NAME = "history.json";
// Where a history.json that could not be parsed is moved before it would be overwritten.
inline constexpr const char* HISTORY_UNREADABLE_FILE_NAME = "history.json.unreadable";
// Appended to both names while a sign-in has set the history aside (see history_owner.hpp).
inline constexpr const char* HISTORY_SET_ASIDE_SUFFIX = ".sign-in";

// The one process-wide history lock. It is recursive so that a caller may hold it across
// several of the operations below (a deletion's load and write, the owner step), each of
// which also takes it.
using HistoryLock = std::unique_lock<std::recursive_mutex>;
[[nodiscard]] HistoryLock lock_history();

// history.json in the app-data folder; none when there is no such folder.
[[nodiscard]] std::optional<std::filesystem::path> history_path();

// The strict reader: one JSON array whose elements are records as objects (any member
// order, "written" optional, other members skipped, no member twice) or arrays of id, at,
// text and optionally written. One bad element fails the whole text.
[[nodiscard]] Result<std::vector<Record>> parse_history(std::string_view text);

// Never fails: a missing or bad file gives the empty list.
[[nodiscard]] std::vector<Record> load_history();

// {"id":..,"at":..,"text":..,"written":..} in that order.
[[nodiscard]] OrderedJson serialize_history_record(const Record& record);
// The compact array written to history.json.
[[nodiscard]] std::string serialize_history(const std::vector<Record>& records);

// Writes the whole list, creating the folder first. An existing history.json that does not
// parse is first moved aside to history.json.unreadable. Errors: "cannot locate a config
// directory", "create config dir: ...", "write history: ...".
[[nodiscard]] Status write_history(const std::vector<Record>& records);

// Deletes history.json, its unreadable copy, what a sign-in set aside and any leftover of
// an interrupted write; a missing file (or no folder) is success. Error: "clear history: ...".
[[nodiscard]] Status clear_history_file();

// The records the rule keeps, in their order. An entry's age is now - at (0 for an entry
// from the future); an age equal to the maximum stays. Forever and Never keep everything.
[[nodiscard]] std::vector<Record> purge_history_by_age(const std::vector<Record>& records,
                                                       HistoryRetention retention, std::uint64_t now_secs);

// Never: clear_history_file. Otherwise load, purge and write (always written, even unchanged).
[[nodiscard]] Status apply_history_retention(HistoryRetention retention,
                                             const WallClock& clock = system_wall_clock());

// Adds a round's record for the account `user_id` whose round produced it. When the owner
// marker names another account the record is dropped with a log line (success). Never
// clears the file and stores nothing; otherwise expired entries go, the record goes first
// and at most HISTORY_MAX_RECORDS stay.
[[nodiscard]] Status add_history_record(const Record& record, HistoryRetention retention, std::string_view user_id,
                                        const WallClock& clock = system_wall_clock());

// The rule as the stored settings choose it. Fails without touching the history when
// settings.json exists but cannot be read: its stand-in defaults are no choice of the user's.
[[nodiscard]] Status enforce_history_retention(const WallClock& clock = system_wall_clock());

struct HistoryRetentionConfig {
    std::chrono::milliseconds interval{HISTORY_RETENTION_INTERVAL_SECS * 1000};
    const WallClock* clock = nullptr;  // none: the system's
};

// Body of the retention thread: sleeps first, then enforces the rule, forever; a failure is
// logged as "history retention not enforced: ...". Returns only when `stop` is requested.
void history_retention_thread(HistoryRetentionConfig config = {}, std::stop_token stop = {});

}  // namespace qf
