/*
 * Reads the account's quota, remembers whether it is used up and when it resets, and keeps the
 * server's recording limit in memory and on disk. A parsed quota feeds the shared quota state,
 * from which the outlook in hours is later worked out. The recording limit follows a separate
 * path: a new value goes to the cache and then to a small file, and a later run fills its empty
 * cache from that file. Each shared value has its own lock, and when that is poisoned the
 * functions change nothing and report nothing.
 */
#include "account/quota.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "account/payload_fields.hpp"
#include "state/folders.hpp"
#include "state/log.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace qf {

Guarded<QuotaState> QUOTA_STATE;
// Empty until a limit is set or read from the file in this run.
Guarded<std::optional<std::uint32_t>> RECORDING_LIMIT_CACHE;

namespace {
constexpr const char* LIMIT_FILE_NAME = "server-max-input-seconds";
// Equals 719468 days of 86400 seconds, the day number that days_from_march_of_year_zero gives for
// 1970-01-01.
constexpr std::int64_t SECS_FROM_YEAR_ZERO_MARCH_TO_EPOCH = 62'162'035'200;
}  // namespace

// Every member has a default, so an empty object is a valid quota. It has 0 credits and is not
// unlimited, which update_quota_state records as exhausted.
Result<Quota> read_quota(const Json& data) {
    if (!data.is_object()) return fail("stats data is not an object");
    Quota q;
    q.user_id = TRY(member_string(data, "user_id", std::string()));
    q.credits_remaining = TRY(member_i64(data, "credits_remaining", 0));
    q.credits_unlimited = TRY(member_bool(data, "credits_unlimited", false));
    q.credits_total = TRY(member_i64(data, "credits_total", 0));
    q.credits_restore_at = TRY(member_nullable_string(data, "credits_restore_at"));
    q.bonus_credits_remaining = TRY(member_i64(data, "bonus_credits_remaining", 0));
    q.bonus_credits_next_expiry = TRY(member_nullable_string(data, "bonus_credits_next_expiry"));
    q.max_input_seconds = TRY(member_u32(data, "max_input_seconds", 0u));
    q.upload_audio_format = TRY(member_string(data, "upload_audio_format", std::string()));
    q.upload_streaming = TRY(member_bool(data, "upload_streaming", false));
    return q;
}

// One leading sign is allowed and leading zeros are harmless: "+07" gives 7. An empty text, a lone
// sign or any other character gives none.
std::optional<std::int64_t> parse_decimal_part(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Accumulate towards the sign so that the most negative value parses too.
        if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
        if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

namespace {

// The first three pieces of `text` split at `sep`; none when there are fewer.
std::optional<std::array<std::string_view, 3>> three_pieces(std::string_view text, char sep) {
    std::array<std::string_view, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t at = text.find(sep);
        if (at == std::string_view::npos) {
            if (i < 2) return std::nullopt;
            out[i] = text;
            return out;
        }
        // A third separator ends the third piece and the rest is dropped: "2024-05-06-07" gives
        // 2024, 05 and 06. A date that starts with '-' gets an empty first piece, which
        // parse_decimal_part then refuses.
        out[i] = text.substr(0, at);
        text.remove_prefix(at + 1);
    }
    return out;
}

// Days from 0000-03-01 of the proleptic Gregorian calendar; none on overflow.
std::optional<std::int64_t> days_from_march_of_year_zero(std::int64_t year, std::int64_t month, std::int64_t day) {
    std::int64_t y = year;
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the end.
    if (month <= 2 && __builtin_sub_overflow(year, 1, &y)) return std::nullopt;
    std::int64_t era = y / 400;
    // Division rounds towards zero, but the era must round down: year -1 gives 0, corrected to -1,
    // and so yoe 399.
    if (y % 400 < 0) --era;
    std::int64_t yoe = y - era * 400;  // 0..399, cannot overflow
    std::int64_t mp = month > 2 ? month - 3 : month + 9;
    // The fraction yields the days before the month, counted from March: April has mp 1 and gives
    // 155 / 5 = 31, May has mp 2 and gives 308 / 5 = 61.
    std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    std::int64_t days = 0;
    // 400 years have 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is
    // 135080 and the result 584388 + 135080 = 719468.
    if (__builtin_mul_overflow(era, 146097, &days) || __builtin_add_overflow(days, doe, &days)) return std::nullopt;
    return days;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_utc(std::string_view raw) {
    if (!is_valid_utf8(raw)) return std::nullopt;
    std::string_view text = trim_white_space(raw);
    if (text.empty()) return std::nullopt;
    // Only UTC is accepted, written as a capital Z or "+00:00"; any other offset gives none and is
    // not converted.
    if (text.ends_with('Z')) {
        text.remove_suffix(1);
    } else if (text.size() >= 6 && text.ends_with("+00:00")) {
        text.remove_suffix(6);
    } else {
        return std::nullopt;
    }
    std::size_t t_at = text.find('T');
    if (t_at == std::string_view::npos) return std::nullopt;
    std::string_view date = text.substr(0, t_at);
    std::string_view time = text.substr(t_at + 1);
    // Fractions of a second are cut off, not rounded.
    if (std::size_t dot = time.find('.'); dot != std::string_view::npos) time = time.substr(0, dot);

    auto date_pieces = three_pieces(date, '-');
    auto time_pieces = three_pieces(time, ':');
    if (!date_pieces || !time_pieces) return std::nullopt;
    std::int64_t parts[6];
    for (int i = 0; i < 6; ++i) {
        auto value = parse_decimal_part(i < 3 ? (*date_pieces)[i] : (*time_pieces)[i - 3]);
        if (!value) return std::nullopt;
        parts[i] = *value;
    }
    auto [year, month, day, hour, minute, second] = parts;
    // Second 60 admits a leap second; 23:59:60 comes out as the following midnight.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    auto days = days_from_march_of_year_zero(year, month, day);
    if (!days) return std::nullopt;
    // hour, minute and second have no lower bound, so even their products are checked.
    std::int64_t total = 0, h = 0, m = 0;
    if (__builtin_mul_overflow(*days, 86400, &total) || __builtin_mul_overflow(hour, 3600, &h) ||
        __builtin_mul_overflow(minute, 60, &m) || __builtin_add_overflow(total, h, &total) ||
        __builtin_add_overflow(total, m, &total) || __builtin_add_overflow(total, second, &total) ||
        __builtin_sub_overflow(total, SECS_FROM_YEAR_ZERO_MARCH_TO_EPOCH, &total)) {
        return std::nullopt;
    }
    // Times before 1970 are refused, so update_quota_state can cast the result to unsigned without
    // changing it.
    if (total < 0) return std::nullopt;
    return total;
}

void update_quota_state(const Quota& quota) {
    // A reset time that is missing and one that cannot be parsed are treated alike. Parsing is
    // done before the lock is taken.
    ResetTime reset = ResetNotGiven{};
    if (quota.credits_restore_at) {
        if (auto at = parse_rfc3339_utc(*quota.credits_restore_at)) reset = ResetAt{static_cast<std::uint64_t>(*at)};
    }
    auto state = QUOTA_STATE.lock();
    if (state.poisoned()) return;
    state->reset = reset;
    state->exhausted = !quota.credits_unlimited && quota.credits_remaining < 1;
}

void clear_quota_state() {
    auto state = QUOTA_STATE.lock();
    if (state.poisoned()) return;
    // `exhausted` is left alone: while the reset is unknown, hours_until_quota_reset returns
    // before looking at it, and the next update overwrites both.
    state->reset = ResetUnknown{};
}

void mark_quota_exhausted() {
    auto state = QUOTA_STATE.lock();
    if (state.poisoned()) return;
    // An unknown reset would hide the exhaustion from hours_until_quota_reset, so it becomes "not
    // given"; a reset time already known is kept.
    if (std::holds_alternative<ResetUnknown>(state->reset)) state->reset = ResetNotGiven{};
    state->exhausted = true;
}

QuotaOutlook hours_until_quota_reset(std::uint64_t now) {
    auto state = QUOTA_STATE.lock();
    if (state.poisoned()) return {};
    if (std::holds_alternative<ResetUnknown>(state->reset) || !state->exhausted) return {};
    if (std::holds_alternative<ResetNotGiven>(state->reset)) return {OutlookKind::NoResetTime, 0};
    std::uint64_t at = std::get<ResetAt>(state->reset).unix_secs;
    // A reset that has passed gives the default outlook. The test also keeps the unsigned
    // subtraction below from wrapping.
    if (at <= now) return {};
    // Rounds up to whole hours: 1 second left gives 3600 / 3600 = 1, 3600 seconds still give 1,
    // and 3601 give 2.
    return {OutlookKind::Hours, (at - now + 3599) / 3600};
}

std::optional<std::filesystem::path> server_limit_path() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / LIMIT_FILE_NAME;
}

void set_server_recording_limit(std::uint32_t secs) {
    // Zero is what read_quota yields when the service names no limit, so it leaves the earlier
    // limit in place.
    if (secs == 0) return;
    std::uint32_t capped = std::min(secs, RECORDING_LIMIT_CAP_SECS);
    auto cache = RECORDING_LIMIT_CACHE.lock();
    if (cache.poisoned()) return;
    // An unchanged limit costs no disk write. An empty cache differs from every number, so the
    // first limit of a run is written out.
    if (*cache == capped) return;
    *cache = capped;
    auto path = server_limit_path();
    if (!path) return;
    // Held through the write so that two writers leave the file in the cache's order.
    if (auto made = create_dir_all(path->parent_path()); !made) {
        log_line("create config dir: " + made.error());
        return;
    }
    // A failed write is only logged; the cache already holds the new limit, which stays in force
    // for this run.
    if (auto written = write_file_atomic(*path, std::to_string(capped)); !written) {
        log_line("write recording limit: " + written.error());
    }
}

namespace {
std::optional<std::uint32_t> parse_limit_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after every digit, so the value before the next multiplication fits 32 bits and
        // the 64-bit sum cannot overflow.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}
}  // namespace

std::optional<std::uint32_t> server_recording_limit() {
    auto cache = RECORDING_LIMIT_CACHE.lock();
    if (cache.poisoned()) return std::nullopt;
    // The file is read only while the cache is empty.
    if (*cache) return *cache;
    auto path = server_limit_path();
    if (!path) return std::nullopt;
    auto bytes = read_file(*path);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    auto value = parse_limit_text(trim_white_space(*bytes));
    // An unreadable or zero limit leaves the cache empty, so the next call tries the file again. A
    // usable one is capped once more, since the file may hold a larger number.
    if (!value || *value == 0) return std::nullopt;
    *cache = std::min(*value, RECORDING_LIMIT_CAP_SECS);
    return *cache;
}

// The limit file stays on disk, so after this server_recording_limit reads it again.
void reset_quota_module_for_test() {
    QUOTA_STATE.clear_poison_for_test();
    RECORDING_LIMIT_CACHE.clear_poison_for_test();
    QUOTA_STATE.set(QuotaState{});
    RECORDING_LIMIT_CACHE.set(std::nullopt);
    UPLOAD_OGG_OPUS.store(false);
    UPLOAD_STREAMING.store(false);
}

}  // namespace qf
