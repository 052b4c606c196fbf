// The RFC 3339 reader of the stats reply's credits_restore_at (account/quota): a time it
// reads, written in the plain form, reads back to the same second; a plain, valid UTC time
// reads as the calendar says; the decimal reader agrees with the standard library's.

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "account/quota.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ" (civil from days, any year).
std::string format_utc(std::int64_t secs) {
    // Division here rounds towards zero, so the split into days and seconds holds only for secs of
    // zero or more; the caller checks that before it passes a time in.
    const std::int64_t days = secs / 86'400;
    const std::int64_t rest = secs % 86'400;
    // Counts days from 1 March of year 0, which puts the leap day last in each counted year. Day
    // 11016, 2000-02-29, gives z = 730484, era 4 and doe 146096.
    const std::int64_t z = days + 719'468;
    const std::int64_t era = z / 146'097;
    const std::int64_t doe = z - era * 146'097;
    // The last term matters on the final day of a 400-year era: for doe 146096 the sum is 145999
    // and yoe 399, where without it 146000 / 365 would give 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, in runs of 153 days per five months. With doy 365, mp is 11
    // and the day 29; month is then 2, and January and February belong to the next calendar year,
    // so 1600 + 399 + 1 = 2000.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

bool digits(std::string_view text, std::size_t at, std::size_t count) {
    // Keeps the loop inside the text, so a caller may ask about a position past its end.
    if (at + count > text.size()) return false;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// Relies on digits() having accepted the same range: it checks neither bounds nor characters.
int number(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// The seconds of "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+00:00)" with a real date and time in
// 1970 or later; none for any other text.
std::optional<std::int64_t> plain_utc(std::string_view text) {
    // The size test comes before the fixed positions are indexed; 20 is the length of the shortest
    // form, as in "1970-01-01T00:00:00Z".
    if (!digits(text, 0, 4) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
        !digits(text, 8, 2) || text[10] != 'T' || !digits(text, 11, 2) || text[13] != ':' || !digits(text, 14, 2) ||
        text[16] != ':' || !digits(text, 17, 2)) {
        return std::nullopt;
    }
    std::string_view zone = text.substr(19);
    // A fraction needs at least one digit and is dropped, not rounded: "00.999Z" counts as second
    // 0.
    if (zone.starts_with('.')) {
        std::size_t end = 1;
        while (end < zone.size() && zone[end] >= '0' && zone[end] <= '9') ++end;
        if (end == 1) return std::nullopt;
        zone.remove_prefix(end);
    }
    if (zone != "Z" && zone != "+00:00") return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year{number(text, 0, 4)}, month{static_cast<unsigned>(number(text, 5, 2))},
                              day{static_cast<unsigned>(number(text, 8, 2))}};
    const int hours = number(text, 11, 2), minutes = number(text, 14, 2), secs = number(text, 17, 2);
    // ok() refuses days the calendar lacks, such as 30 February, and a leap second written as 60
    // gives none.
    if (!date.ok() || hours > 23 || minutes > 59 || secs > 59 || date.year() < year{1970}) return std::nullopt;
    // 1970-01-02T01:01:01Z gives 86400 + 3661 = 90061.
    return sys_days(date).time_since_epoch().count() * std::int64_t{86'400} + hours * 3600 + minutes * 60 + secs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto secs = qf::parse_rfc3339_utc(text);
    if (secs) {
        FUZZ_CHECK(*secs >= 0);
        FUZZ_CHECK(qf::parse_rfc3339_utc(format_utc(*secs)) == secs);
    }
    // This holds one way only: where plain_utc gives none, nothing is claimed about the reader's
    // answer.
    if (const auto expected = plain_utc(text)) FUZZ_CHECK(secs == expected);

    // The decimal reader: an optional sign and digits, within 64 bits.
    const auto value = qf::parse_decimal_part(text);
    std::string_view unsigned_text = text;
    // from_chars takes no plus sign, so one is removed first; the test for '-' below then keeps
    // "+-5" from counting as a number.
    if (unsigned_text.starts_with('+')) unsigned_text.remove_prefix(1);
    std::int64_t standard = 0;
    const auto [end, error] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), standard);
    const bool standard_read = !unsigned_text.empty() && unsigned_text.front() != '-' ? error == std::errc() && end == unsigned_text.data() + unsigned_text.size()
                                                                                       : false;
    if (!text.starts_with('-')) {
        FUZZ_CHECK(value.has_value() == standard_read);
        if (value) FUZZ_CHECK(*value == standard);
    } else {
        // from_chars reads the minus sign itself.
        std::int64_t negative = 0;
        // Reading sign and digits together admits -9223372036854775808, whose positive counterpart
        // does not fit in 64 bits.
        const auto [neg_end, neg_error] = std::from_chars(text.data(), text.data() + text.size(), negative);
        const bool read = text.size() > 1 && text[1] != '-' && neg_error == std::errc() && neg_end == text.data() + text.size();
        FUZZ_CHECK(value.has_value() == read);
        if (value) FUZZ_CHECK(*value == negative);
    }
    return 0;
}
