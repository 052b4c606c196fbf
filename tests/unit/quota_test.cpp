/*
 * Covers the quota from the server's JSON to the decisions based on it. A Quota read from JSON
 * updates the global QUOTA_STATE, whose reset time comes from an RFC 3339 text, and
 * hours_until_quota_reset turns that state and a given time into an outlook. The recording limit
 * is kept apart, in a memory cache backed by a file in the application folder. The fixture resets
 * both around each test, and the poison tests show what happens when their locks are unusable.
 */
#include "account/quota.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// The result is in Unix seconds. Only the endings Z and +00:00 count as UTC, blanks around the
// text are trimmed, and whatever cannot be used gives no value instead of an error.
TEST(Rfc3339, UtcTimesTable) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // Fields are checked against fixed ranges and then added up, so some odd dates roll over.
    // February 31 is two days past March 1: 1740787200 + 2 * 86400 = 1740960000. Second 60 of
    // 23:59 is the next midnight, and hour -1 is 3600 s before the day starts. A fraction is
    // dropped, not rounded, so .999 changes nothing.
    const Case cases[] = {
        {"2025-03-01T00:00:00Z", 1740787200},
        {"2025-03-01T00:00:00.123456+00:00", 1740787200},
        {"  2025-03-01T00:00:00Z \n", 1740787200},
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T12:34:56Z", 951827696},
        {"2025-02-31T00:00:00Z", 1740960000},  // not checked against the month: lands on 2025-03-03
        {"2025-03-01T23:59:60Z", 1740873600},  // a leap second is accepted
        {"2025-03-01T00:00:00.999Z", 1740787200},
        {"2025-03-01T00:00:00.garbage+00:00", 1740787200},  // the fraction is ignored unchecked
        {"2025-03-01-17T00:00:00:99Z", 1740787200},          // pieces after the third are ignored
        {"+2025-+03-01T00:00:00Z", 1740787200},              // a plus sign is part of a number
        {"2025-03-01T-1:00:00Z", 1740783600},                // no lower bound on the hour
        {"1969-12-31T23:59:59Z", std::nullopt},              // before 1970
        {"2025-03-01T08:00:00+08:00", std::nullopt},
        {"2025-03-01T00:00:00-00:00", std::nullopt},
        {"2025-03-01T00:00:00z", std::nullopt},
        {"2025-03-01t00:00:00Z", std::nullopt},
        {"2025-03-01 00:00:00Z", std::nullopt},
        {"2025-03-01T00:00:00", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-00-01T00:00:00Z", std::nullopt},
        {"2025-03-32T00:00:00Z", std::nullopt},
        {"2025-03-00T00:00:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T00:60:00Z", std::nullopt},
        {"2025-03-01T00:00:61Z", std::nullopt},
        {"2025-03T00:00:00Z", std::nullopt},
        {"2025-03-01T00:00Z", std::nullopt},
        {"2025-03-0x1T00:00:00Z", std::nullopt},
        {"2025-03-01T00: 00:00Z", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Z", std::nullopt},
        {"+00:00", std::nullopt},
        // Years whose arithmetic leaves 64 bits give "not given", never undefined behaviour.
        {"9223372036854775807-03-01T00:00:00Z", std::nullopt},
        {"9223372036854775807-01-01T00:00:00Z", std::nullopt},
        {"-9223372036854775808-01-01T00:00:00Z", std::nullopt},
        {"292277026596-12-04T15:30:07Z", std::nullopt},
        {"292277026596-12-04T15:30:06Z", std::nullopt},
        {"2025-03-01T-9223372036854775808:00:00Z", std::nullopt},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"0000-03-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_utc(c.text), c.expected) << c.text;
}

// The whole text must be one number: at most one sign, then at least one ASCII digit, with no
// blanks. Both ends of the 64-bit range are accepted, and a value one step beyond either end gives
// none instead of wrapping round.
TEST(ParseDecimalPart, SignsDigitsAndRange) {
    const std::pair<const char*, std::optional<std::int64_t>> rows[] = {
        {"0", 0}, {"+7", 7}, {"-7", -7}, {"007", 7},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1e3", std::nullopt}, {"\xD9\xA1", std::nullopt},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(parse_decimal_part(text), expected) << text;
}

// The quota state and the cached limit are globals, so they are reset on both sides of a test. The
// temporary application folder is a member, so it is in place before SetUp and still there during
// TearDown.
class QuotaModule : public ::testing::Test {
protected:
    void SetUp() override { reset_quota_module_for_test(); }
    void TearDown() override { reset_quota_module_for_test(); }
    test::ScopedAppData appdata;
};

// Sets just the three members that the quota state depends on and leaves the others at their
// defaults.
Quota quota_with(std::int64_t remaining, bool unlimited, std::optional<std::string> restore_at) {
    Quota q;
    q.credits_remaining = remaining;
    q.credits_unlimited = unlimited;
    q.credits_restore_at = std::move(restore_at);
    return q;
}

// Credits are exhausted when they are not unlimited and none remain, zero or less. An empty Quota
// therefore counts as exhausted, and a restore time is kept even when credits are left.
TEST_F(QuotaModule, UpdateQuotaStateTable) {
    struct Case {
        const char* name;
        Quota quota;
        QuotaState expected;
    };
    // An unreadable time such as "tomorrow" is treated like a missing one and does not make the
    // update fail.
    const Case cases[] = {
        {"no members at all", Quota{}, {ResetNotGiven{}, true}},
        {"credits left", quota_with(1, false, std::nullopt), {ResetNotGiven{}, false}},
        {"negative credits", quota_with(-3, false, "2025-03-01T00:00:00Z"), {ResetAt{1740787200}, true}},
        {"unlimited with none left", quota_with(0, true, std::nullopt), {ResetNotGiven{}, false}},
        {"unusable reset time", quota_with(0, false, "tomorrow"), {ResetNotGiven{}, true}},
    };
    // No reset between the rows: each update must replace the whole state, including a reset time
    // left by an earlier row.
    for (const auto& c : cases) {
        update_quota_state(c.quota);
        EXPECT_EQ(QUOTA_STATE.copy(), c.expected) << c.name;
    }
}

TEST_F(QuotaModule, HoursUntilReset) {
    const std::uint64_t t = 1740787200;
    update_quota_state(quota_with(0, false, "2025-03-01T00:00:00Z"));
    struct Row {
        std::uint64_t now;
        QuotaOutlook expected;
    };
    // Hours are rounded up, so the wait is never understated: 3600 s is 1 hour and 3601 s is 2.
    // From time 0 it is 1740787200 / 3600 = 483552 exactly. At the reset time itself the quota no
    // longer counts as exhausted, although the state has not been updated.
    const Row rows[] = {
        {t - 1, {OutlookKind::Hours, 1}},       {t - 3600, {OutlookKind::Hours, 1}},
        {t - 3601, {OutlookKind::Hours, 2}},    {t - 7201, {OutlookKind::Hours, 3}},
        {0, {OutlookKind::Hours, 483552}},      {t, {OutlookKind::NotExhausted, 0}},
        {t + 1, {OutlookKind::NotExhausted, 0}},
    };
    for (const auto& r : rows) EXPECT_EQ(hours_until_quota_reset(r.now), r.expected) << r.now;

    update_quota_state(quota_with(5, false, "2025-03-01T00:00:00Z"));
    EXPECT_EQ(hours_until_quota_reset(t - 10).kind, OutlookKind::NotExhausted);  // credits left

    // Exhausted without a restore time, so there is nothing to count down to. This is a different
    // state from the unknown reset that clear_quota_state leaves below.
    update_quota_state(Quota{});
    EXPECT_EQ(hours_until_quota_reset(t).kind, OutlookKind::NoResetTime);

    clear_quota_state();  // exhausted stays set, but an unknown reset never refuses
    EXPECT_TRUE(QUOTA_STATE.copy().exhausted);
    EXPECT_EQ(hours_until_quota_reset(t).kind, OutlookKind::NotExhausted);
}

// Marking turns an unknown reset into one that was not given, which changes the outlook to
// NoResetTime. It sets the exhausted flag even if the last update still showed credits.
TEST_F(QuotaModule, MarkExhausted) {
    mark_quota_exhausted();
    EXPECT_EQ(QUOTA_STATE.copy(), (QuotaState{ResetNotGiven{}, true}));
    EXPECT_EQ(hours_until_quota_reset(0).kind, OutlookKind::NoResetTime);

    update_quota_state(quota_with(4, false, "2025-03-01T00:00:00Z"));
    mark_quota_exhausted();  // a known reset time stays
    EXPECT_EQ(QUOTA_STATE.copy(), (QuotaState{ResetAt{1740787200}, true}));
}

TEST_F(QuotaModule, PoisonedStateChangesNothingAndNeverRefuses) {
    update_quota_state(Quota{});
    // The state is exhausted at this point, so the outlook would be NoResetTime without the
    // poison. The three writes that follow are dropped, copy() still reads the old value, and the
    // outlook falls back to NotExhausted so that a broken lock does not stop the user.
    QUOTA_STATE.poison_for_test();
    update_quota_state(quota_with(5, false, "2025-03-01T00:00:00Z"));
    clear_quota_state();
    mark_quota_exhausted();
    EXPECT_EQ(QUOTA_STATE.copy(), (QuotaState{ResetNotGiven{}, true}));
    EXPECT_EQ(hours_until_quota_reset(0).kind, OutlookKind::NotExhausted);
}

TEST_F(QuotaModule, LimitIsCappedCachedAndWrittenOnlyOnChange) {
    const fs::path file = appdata.app_dir() / "server-max-input-seconds";
    EXPECT_EQ(server_limit_path(), file);
    EXPECT_EQ(server_recording_limit(), std::nullopt);

    // 300 is cut to the cap of 120 before it is stored, so file and cache hold the same value.
    set_server_recording_limit(300);  // the folder is created on the way
    EXPECT_EQ(test::read_all(file), "120");
    EXPECT_EQ(server_recording_limit(), 120u);

    // With the file gone, a write would show by creating it again. 120 and 500 both come to 120
    // after the cap, which is what the cache already holds.
    fs::remove(file);
    set_server_recording_limit(120);
    set_server_recording_limit(500);
    EXPECT_FALSE(fs::exists(file));  // same capped value: no write

    set_server_recording_limit(90);
    EXPECT_EQ(test::read_all(file), "90");
    set_server_recording_limit(0);  // 0 never clears a known limit
    EXPECT_EQ(server_recording_limit(), 90u);
    EXPECT_EQ(test::read_all(file), "90");
}

TEST_F(QuotaModule, LimitFileTable) {
    // Surrounding blanks and a plus sign are accepted. 4294967295 still fits 32 bits and is capped
    // to 120, while 4294967296 does not fit and gives no limit. The last literal is split so that
    // its hex escape does not take in the digits 45.
    const std::pair<const char*, std::optional<std::uint32_t>> rows[] = {
        {"45", 45},    {"45\n", 45},   {" \t45\r\n", 45}, {"+45", 45},          {"999", 120},
        {"120", 120},  {"1", 1},       {"4294967295", 120}, {"0", std::nullopt}, {"-45", std::nullopt},
        {"45a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"4294967296", std::nullopt},
        {"4 5", std::nullopt}, {"\xFF" "45", std::nullopt},
    };
    const fs::path file = appdata.app_dir() / "server-max-input-seconds";
    fs::create_directories(file.parent_path());
    for (const auto& [text, expected] : rows) {
        // Drops the cached limit. Without this, the first row that yields one would answer for the
        // rows after it.
        reset_quota_module_for_test();
        test::write_all(file, text);
        EXPECT_EQ(server_recording_limit(), expected) << text;
    }
}

TEST_F(QuotaModule, UnknownLimitIsReadAgainNextTime) {
    const fs::path file = appdata.app_dir() / "server-max-input-seconds";
    // Finding no limit is not remembered, so a file that appears later is still picked up. Only a
    // known limit stops further reads.
    EXPECT_EQ(server_recording_limit(), std::nullopt);
    fs::create_directories(file.parent_path());
    test::write_all(file, "60");
    EXPECT_EQ(server_recording_limit(), 60u);
    test::write_all(file, "30");
    EXPECT_EQ(server_recording_limit(), 60u);  // known now: the cache answers
}

TEST_F(QuotaModule, LimitWithoutAFolderOrAWritableFolderStaysInMemory) {
    {
        // With none of these variables set there is no folder to derive a path from, so the limit
        // lives in memory alone. The variables are restored at the end of the block.
        test::ScopedEnv a("APPDATA", std::nullopt), x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
        EXPECT_EQ(server_limit_path(), std::nullopt);
        set_server_recording_limit(45);
        EXPECT_EQ(server_recording_limit(), 45u);
    }
    // Forgets the 45 from the first half, so the 50 below has to come from the new call.
    reset_quota_module_for_test();
    // An ordinary file where a folder is expected: nothing can be created beneath it, so the write
    // fails and the cache must still take the value.
    test::write_all(appdata.root() / "blocker", "x");
    test::ScopedEnv a("APPDATA", (appdata.root() / "blocker").string());  // the folder cannot be made
    set_server_recording_limit(50);
    EXPECT_EQ(server_recording_limit(), 50u);
}

TEST_F(QuotaModule, PoisonedLimitCacheIsANoOpAndReadsNone) {
    set_server_recording_limit(60);
    // While poisoned, the setter does nothing and the getter gives none, although both the cache
    // and the file hold 60. Reading 60 again once the poison is cleared shows that 30 was never
    // stored.
    RECORDING_LIMIT_CACHE.poison_for_test();
    set_server_recording_limit(30);
    EXPECT_EQ(server_recording_limit(), std::nullopt);
    RECORDING_LIMIT_CACHE.clear_poison_for_test();
    EXPECT_EQ(server_recording_limit(), 60u);
}

// A missing member keeps its default and an unknown one is ignored, but a single member of the
// wrong type or out of range rejects the whole quota.
TEST(ReadQuota, MembersTable) {
    struct Case {
        const char* json;
        bool ok;
    };
    // Null is accepted for the two time members and refused for the others tried here. Numbers are
    // not converted: 1.0 is no integer, "5" is no number and 1 is no boolean. max_input_seconds
    // must fit 32 unsigned bits, credits 64 signed ones.
    const Case cases[] = {
        {R"({})", true},
        {R"({"credits_remaining":-5,"credits_total":9223372036854775807,"extra":[1]})", true},
        {R"({"credits_restore_at":null,"bonus_credits_next_expiry":null})", true},
        {R"({"max_input_seconds":4294967295})", true},
        {R"({"max_input_seconds":4294967296})", false},
        {R"({"max_input_seconds":-1})", false},
        {R"({"max_input_seconds":1.0})", false},
        {R"({"credits_remaining":9223372036854775808})", false},
        {R"({"credits_remaining":"5"})", false},
        {R"({"credits_total":null})", false},
        {R"({"credits_unlimited":1})", false},
        {R"({"user_id":null})", false},
        {R"({"upload_audio_format":null})", false},
        {R"({"credits_restore_at":5})", false},
        {R"([])", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_quota(Json::parse(c.json)).has_value(), c.ok) << c.json;

    auto full = read_quota(Json::parse(R"({"user_id":"u1","credits_remaining":12,"credits_unlimited":false,
        "credits_total":50,"credits_restore_at":"2025-03-01T00:00:00Z","bonus_credits_remaining":3,
        "bonus_credits_next_expiry":null,"max_input_seconds":60,"upload_audio_format":"ogg_opus",
        "upload_streaming":true})"));
    ASSERT_TRUE(full.has_value());
    // Compares each member by its position in Quota, so a value read into the wrong member shows
    // up. The null expiry must arrive as no value.
    EXPECT_EQ(*full, (Quota{"u1", 12, false, 50, "2025-03-01T00:00:00Z", 3, std::nullopt, 60, "ogg_opus", true}));
}

}  // namespace
}  // namespace qf
