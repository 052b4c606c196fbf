#pragma once
// The account's stats and the three process-wide results of the last read: QuotaState
// (credits exhausted, and when they come back), the server recording limit (cached and
// kept in "server-max-input-seconds") and the two upload flags.
//
// QUOTA_STATE and RECORDING_LIMIT_CACHE each have their own lock, never held together and
// never across a network wait; only SESSION_LOCK may be held when they are taken.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace qf {

// The data of the stats reply; every member may be missing and then takes its default.
struct Quota {
    std::string user_id;
    std::int64_t credits_remaining = 0;
    bool credits_unlimited = false;
    std::int64_t credits_total = 0;
    std::optional<std::string> credits_restore_at;  // RFC 3339 text, echoed as received
    std::int64_t bonus_credits_remaining = 0;
    std::optional<std::string> bonus_credits_next_expiry;
    std::uint32_t max_input_seconds = 0;  // 0 = not given
    std::string upload_audio_format;      // "ogg_opus" selects Ogg/Opus uploads
    bool upload_streaming = false;

    bool operator==(const Quota&) const = default;
};

// Members of the wrong type or out of range (or null where not nullable) make it unreadable.
[[nodiscard]] Result<Quota> read_quota(const Json& data);

// When credits come back.
struct ResetUnknown {  // nothing known (at start, after sign-out or a session end)
    bool operator==(const ResetUnknown&) const = default;
};
struct ResetNotGiven {  // the last stats gave no usable time
    bool operator==(const ResetNotGiven&) const = default;
};
struct ResetAt {
    std::uint64_t unix_secs;
    bool operator==(const ResetAt&) const = default;
};
using ResetTime = std::variant<ResetUnknown, ResetNotGiven, ResetAt>;

struct QuotaState {
    ResetTime reset = ResetUnknown{};
    bool exhausted = false;
    bool operator==(const QuotaState&) const = default;
};

extern Guarded<QuotaState> QUOTA_STATE;
// 1 to 120 seconds when set.
extern Guarded<std::optional<std::uint32_t>> RECORDING_LIMIT_CACHE;

// The last stats' choices; false until the first read (uploads are WAV, nothing streams).
inline std::atomic<bool> UPLOAD_OGG_OPUS{false};
inline std::atomic<bool> UPLOAD_STREAMING{false};

// The longest recording the program ever makes, whatever the service allows.
inline constexpr std::uint32_t RECORDING_LIMIT_CAP_SECS = 120;

// Rewrites QuotaState from a stats reply (a poisoned lock changes nothing).
void update_quota_state(const Quota& quota);
// Forgets the reset time (session ended or signed out).
void clear_quota_state();
// The service said the credits are exhausted: an unknown reset becomes "not given".
void mark_quota_exhausted();

enum class OutlookKind { Hours, NoResetTime, NotExhausted };
struct QuotaOutlook {
    OutlookKind kind = OutlookKind::NotExhausted;
    std::uint64_t hours = 0;  // at least 1 with Hours
    bool operator==(const QuotaOutlook&) const = default;
};
[[nodiscard]] QuotaOutlook hours_until_quota_reset(std::uint64_t now_unix_secs);

// credits_restore_at as Unix seconds: UTC only ("Z" or "+00:00"), none for anything else,
// for a time before 1970 and for a year whose arithmetic would not fit 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339_utc(std::string_view text);
// An optional sign, then one or more digits and nothing else, within 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_decimal_part(std::string_view text);

// Records the service's max_input_seconds, capped; 0 never clears a known limit. The file
// is rewritten only when the capped value changes.
void set_server_recording_limit(std::uint32_t secs);
// The limit in seconds (1 to 120), from the cache or the file; none when unknown.
[[nodiscard]] std::optional<std::uint32_t> server_recording_limit();
[[nodiscard]] std::optional<std::filesystem::path> server_limit_path();

// Test hook: back to the state at start (state, cache and flags).
void reset_quota_module_for_test();

}  // namespace qf
