/*
 * Pins down how a session travels to the credential store and back: serialized as compact JSON
 * with sorted keys, encoded as UTF-16LE, put under one entry, then decoded strictly so that a
 * faulty record reads as no session. Fake stores and a fake clock replace the platform, and a test
 * can make reads, writes or removes fail on demand. Loading ignores expiry, while
 * load_valid_session also compares it with the current time. The replace tests cover
 * compare-then-store under SESSION_LOCK, which outlives a single test, so the test that poisons it
 * has to clear it again.
 */
#include "account/session_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "platform/fake/clock.hpp"
#include "platform/fake/credential_store.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// Builds the expected bytes apart from the store code. The low byte of a code unit goes first, so
// U+00E9 becomes E9 00; a character outside the basic plane arrives as two surrogate units and
// gives four bytes.
std::string utf16le(std::string_view utf8) {
    std::string out;
    for (char16_t u : utf8_to_utf16(utf8)) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// Two levels give [[]], zero levels give an empty string.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// One day ahead of the real clock, so a session built from it does not expire while a test runs.
std::int64_t far_future() { return static_cast<std::int64_t>(unix_now_secs()) + 86400; }

// The expiry is read from the clock at the call, so two samples can differ by a second. Tests that
// compare whole sessions therefore keep the object they stored instead of building a second one.
Session sample(std::string token = "tok-1") {
    return Session{std::move(token), "cid-1", far_future(), "a@example.com", "user-1"};
}

TEST(SessionStore, StoredFormIsCompactSortedAndAlwaysHasFiveKeys) {
    // Empty strings and a negative expiry are ordinary values to the writer: their keys stay in
    // the text rather than being dropped.
    Session s{"t", "c", -5, "", ""};
    EXPECT_EQ(session_stored_form(s),
              R"({"client_id":"c","email":"","expires_at":-5,"session_token":"t","user_id":""})");
}

TEST(SessionStore, StoresUtf16LittleEndianUnderTheSessionEntry) {
    FakeCredentialStore store;
    Session s{"t\xC3\xA9", "c", 7, "\xF0\x9F\x98\x80@x", "u"};  // e-acute and an emoji
    ASSERT_TRUE(store_session(store, s).has_value());
    EXPECT_EQ(session_entry().target_name(), "session.com.quillfen.desktop");
    auto raw = store.raw(session_entry());
    ASSERT_TRUE(raw.has_value());
    // The entire byte string is compared, so anything extra that storing put around the text would
    // fail here.
    EXPECT_EQ(*raw, utf16le(session_stored_form(s)));
    EXPECT_EQ(load_session(store), s);
}

TEST(SessionStore, SizeLimitCountsUtf16CodeUnits) {
    // Ten emoji (two units each) and then CJK characters (one unit, three UTF-8 bytes each):
    // the UTF-8 text is far longer than the limit while the UTF-16 form is exactly at it.
    const std::string emoji = "\xF0\x9F\x98\x80";
    const std::string cjk = "\xE4\xBD\xA0";
    // Pads the email until the stored form has the wanted number of units. The fixed text takes 76
    // units and the emoji 20, so 1280 needs 1184 CJK characters; in UTF-8 that is 76 + 40 + 3552 =
    // 3668 bytes. The count is raised by one per character without measuring again, and the check
    // after the loop confirms it.
    auto with_units = [&](std::size_t units) {
        Session s{"t", "c", 1, "", ""};
        for (int i = 0; i < 10; ++i) s.email += emoji;
        std::size_t have = utf8_to_utf16(session_stored_form(s)).size();
        for (; have < units; ++have) s.email += cjk;
        EXPECT_EQ(utf8_to_utf16(session_stored_form(s)).size(), units);
        return s;
    };
    FakeCredentialStore store;
    // 1280 units are 2560 bytes, the largest record that is accepted.
    Session fits = with_units(1280);
    ASSERT_GT(session_stored_form(fits).size(), 2560u);
    ASSERT_TRUE(store_session(store, fits).has_value());
    EXPECT_EQ(store.raw(session_entry())->size(), 2560u);
    EXPECT_EQ(load_session(store), fits);

    // One unit more makes 2562 bytes, which is refused.
    Session over = with_units(1281);
    auto refused = store_session(store, over);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("store session: ")) << refused.error();
    EXPECT_EQ(load_session(store), fits);  // the stored credential stays as it was
    // The count still stands at the first store, so the refused record added no write.
    EXPECT_EQ(store.writes(), 1);
}

TEST(SessionStore, StoreFailureCarriesTheStoreText) {
    FakeCredentialStore store;
    store.fail_writes("keyring is locked");
    auto stored = store_session(store, sample());
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), "store session: keyring is locked");
}

TEST(SessionStore, ReadingTable) {
    struct Case {
        const char* name;
        std::string secret;  // raw bytes in the store
        std::optional<Session> expected;
    };
    // Most rows go through this; the UTF-8 row skips it on purpose. Its 52 bytes are an even
    // count, so they pair up into code units, but the first pair is U+227B instead of a brace and
    // the text is not JSON.
    const auto u = [](std::string_view s) { return utf16le(s); };
    // A fault anywhere gives no session at all, not a partly filled one. A missing email or user
    // id reads as empty, but an email that is present and null is a fault. The expiry must be an
    // integer that fits 64 signed bits: 9223372036854775807 loads and one more does not.
    const Case cases[] = {
        {"full record", u(R"({"client_id":"c","email":"e","expires_at":9,"session_token":"t","user_id":"u"})"),
         Session{"t", "c", 9, "e", "u"}},
        {"no email and user id", u(R"({"session_token":"t","client_id":"c","expires_at":9})"),
         Session{"t", "c", 9, "", ""}},
        {"extra key", u(R"({"session_token":"t","client_id":"c","expires_at":9,"plan":"pro"})"),
         Session{"t", "c", 9, "", ""}},
        {"blanks around", u(" \n{\"session_token\":\"t\",\"client_id\":\"c\",\"expires_at\":-1}\t "),
         Session{"t", "c", -1, "", ""}},
        {"token twice", u(R"({"session_token":"t","session_token":"t","client_id":"c","expires_at":9})"),
         std::nullopt},
        {"missing token", u(R"({"client_id":"c","expires_at":9})"), std::nullopt},
        {"missing expiry", u(R"({"session_token":"t","client_id":"c"})"), std::nullopt},
        {"expiry as text", u(R"({"session_token":"t","client_id":"c","expires_at":"9"})"), std::nullopt},
        {"expiry fractional", u(R"({"session_token":"t","client_id":"c","expires_at":9.5})"), std::nullopt},
        {"expiry over 64 bits", u(R"({"session_token":"t","client_id":"c","expires_at":9223372036854775808})"),
         std::nullopt},
        {"expiry at the top", u(R"({"session_token":"t","client_id":"c","expires_at":9223372036854775807})"),
         Session{"t", "c", INT64_MAX, "", ""}},
        {"email null", u(R"({"session_token":"t","client_id":"c","expires_at":9,"email":null})"), std::nullopt},
        {"not JSON", u("session=abc"), std::nullopt},
        {"other shape", u(R"(["t","c",9])"), std::nullopt},
        {"text after the object", u(R"({"session_token":"t","client_id":"c","expires_at":9} x)"), std::nullopt},
        {"odd byte count", u(R"({"session_token":"t","client_id":"c","expires_at":9})") + "x", std::nullopt},
        {"unpaired surrogate", u(R"({"session_token":"t","client_id":"c","expires_at":9})") + std::string("\x00\xD8", 2),
         std::nullopt},
        {"UTF-8 rather than UTF-16", R"({"session_token":"t","client_id":"c","expires_at":9})", std::nullopt},
        // The record's object is one level; an extra key's arrays make up the rest.
        {"extra key nested to the limit", u(R"({"session_token":"t","client_id":"c","expires_at":9,"x":)" +
                                            nested_arrays(JSON_MAX_DEPTH - 1) + "}"),
         Session{"t", "c", 9, "", ""}},
        {"extra key nested past the limit", u(R"({"session_token":"t","client_id":"c","expires_at":9,"x":)" +
                                              nested_arrays(JSON_MAX_DEPTH) + "}"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        FakeCredentialStore store;
        // Raw bytes go in directly because store_session would write a well-formed record.
        store.put_raw(session_entry(), c.secret);
        EXPECT_EQ(load_session(store), c.expected) << c.name;
    }
}

TEST(SessionStore, NothingStoredOrStoreRefusingReadsAsNoSession) {
    FakeCredentialStore store;
    EXPECT_EQ(load_session(store), std::nullopt);
    // A good session is stored first, so the empty results below come from the failing read and
    // not from an empty store.
    ASSERT_TRUE(store_session(store, sample()).has_value());
    store.fail_reads("no secret service");
    EXPECT_EQ(load_session(store), std::nullopt);
    EXPECT_FALSE(stored_session_has_token(store, "tok-1"));
}

TEST(SessionValidity, SignedComparisonWithNow) {
    struct Case {
        const char* name;
        std::string token;
        std::int64_t expires_at;
        std::uint64_t now;
        bool valid;
    };
    // The expiry must be strictly greater than now: 1001 at 1000 is valid, 1000 at 1000 is not.
    // The two types differ in sign, and the negative rows guard that: -1 converted to unsigned
    // would become a huge number and look like the far future.
    const Case cases[] = {
        {"one second ahead", "t", 1001, 1000, true},
        {"expires this second", "t", 1000, 1000, false},
        {"past", "t", 999, 1000, false},
        {"empty token, far future", "", INT64_MAX, 1000, false},
        {"minus one", "t", -1, 1000, false},
        {"minus one before 1970", "t", -1, 0, false},
        {"clock before 1970, positive expiry", "t", 1, 0, true},
        {"most negative", "t", INT64_MIN, 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(session_unexpired_at(c.token, c.expires_at, c.now), c.valid) << c.name;
}

TEST(SessionValidity, LoadValidDropsExpiredButLoadKeepsIt) {
    FakeCredentialStore store;
    Session expired = sample();
    expired.expires_at = static_cast<std::int64_t>(unix_now_secs()) - 1;
    ASSERT_TRUE(store_session(store, expired).has_value());
    EXPECT_EQ(load_valid_session(store), std::nullopt);
    EXPECT_EQ(load_session(store), expired);
    // The token check matches the stored record whether or not it has expired.
    EXPECT_TRUE(stored_session_has_token(store, expired.session_token));

    Session valid = sample();
    ASSERT_TRUE(store_session(store, valid).has_value());
    EXPECT_EQ(load_valid_session(store), valid);
}

TEST(UnixNowSecs, FiletimeScale) {
    FakeWallClock clock;
    // FILETIME counts 100 ns ticks, ten million to the second, and partial seconds are cut off:
    // 19,999,999 ticks past the epoch give 1. Times before 1970 give 0. The INT64_MIN row matters
    // because subtracting the epoch from it before comparing would overflow.
    const std::pair<std::int64_t, std::uint64_t> rows[] = {
        {FILETIME_UNIX_EPOCH - 1, 0},
        {0, 0},
        {INT64_MIN, 0},
        {FILETIME_UNIX_EPOCH, 0},
        {FILETIME_UNIX_EPOCH + 19'999'999, 1},
        {FILETIME_UNIX_EPOCH + 17'407'872'000'000'000, 1'740'787'200},
    };
    for (auto [filetime, secs] : rows) {
        clock.set(filetime);
        EXPECT_EQ(unix_now_secs(clock), secs) << filetime;
    }
}

TEST(StoredSessionHasToken, ExactBytes) {
    FakeCredentialStore store;
    EXPECT_FALSE(stored_session_has_token(store, "tok-1"));
    ASSERT_TRUE(store_session(store, sample("tok-1")).has_value());
    EXPECT_TRUE(stored_session_has_token(store, "tok-1"));
    // A prefix, a longer token, another letter case and an empty token must all miss, which rules
    // out prefix and case-blind matching.
    for (const char* other : {"tok-", "tok-10", "TOK-1", ""}) EXPECT_FALSE(stored_session_has_token(store, other)) << other;
}

TEST(DeleteSession, IgnoresEveryFailure) {
    FakeCredentialStore store;
    delete_session(store);  // nothing stored
    ASSERT_TRUE(store_session(store, sample()).has_value());
    store.fail_removes("denied");
    delete_session_locked(store);
    // The session is still there, so the remove really failed and the call swallowed it.
    EXPECT_TRUE(load_session(store).has_value());
    store.fail_removes(std::nullopt);
    delete_session_locked(store);
    EXPECT_FALSE(load_session(store).has_value());
}

TEST(ReplaceSessionIfToken, ReplacesOnlyTheTokenItWasGiven) {
    FakeCredentialStore store;
    ASSERT_TRUE(store_session(store, sample("old")).has_value());
    // A token mismatch is an ordinary false; the error side is kept for a write that fails, as the
    // last step shows.
    EXPECT_EQ(replace_session_if_token(store, "other", sample("new")), Result<bool>(false));
    EXPECT_EQ(load_session(store)->session_token, "old");
    EXPECT_EQ(replace_session_if_token(store, "old", sample("new")), Result<bool>(true));
    EXPECT_EQ(load_session(store)->session_token, "new");

    delete_session(store);  // signed out meanwhile: nothing comes back
    EXPECT_EQ(replace_session_if_token(store, "new", sample("newer")), Result<bool>(false));
    EXPECT_FALSE(load_session(store).has_value());

    ASSERT_TRUE(store_session(store, sample("old")).has_value());
    // Set after the old session is in place, so the compare succeeds and the failure comes from
    // the write.
    store.fail_writes("locked");
    auto failed = replace_session_if_token(store, "old", sample("new"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "store session: locked");
}

TEST(ReplaceSessionIfToken, ConcurrentReplacersOfOneTokenLetExactlyOneWin) {
    FakeCredentialStore store;
    ASSERT_TRUE(store_session(store, sample("old")).has_value());
    // Slow reads widen the window between the compare and the store.
    store.on_read([] { std::this_thread::sleep_for(2ms); });
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        // The index is captured by value because the loop changes it while threads run. Each new
        // token differs from "old", so once one thread has stored its own, the later compares
        // fail. If the lock did not span both compare and store, several threads could read "old"
        // and win.
        threads.emplace_back([&, i] {
            auto r = replace_session_if_token(store, "old", sample("new-" + std::to_string(i)));
            if (r && *r) ++wins;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
}

TEST(SessionLock, PoisonedLockIsStillUsed) {
    FakeCredentialStore store;
    ASSERT_TRUE(store_session(store, sample("old")).has_value());
    SESSION_LOCK.poison_for_test();
    // The poisoned lock must neither throw nor block the replace and the delete, or the user could
    // no longer be signed out.
    EXPECT_EQ(replace_session_if_token(store, "old", sample("new")), Result<bool>(true));
    delete_session_locked(store);
    EXPECT_FALSE(load_session(store).has_value());
    // The lock is shared by the whole process, so the mark would otherwise reach later tests.
    SESSION_LOCK.clear_poison_for_test();
}

}  // namespace
}  // namespace qf
