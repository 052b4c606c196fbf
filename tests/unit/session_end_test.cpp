/*
 * Checks how a session is ended after the service refuses its token. The stored session goes only
 * if it still holds the refused token; its end also clears the known quota reset time and the
 * pending redemptions, and reports to the tray and the phase. Otherwise all of that stays as it
 * was. Quota state and redemptions are global, so the fixture resets them around each test.
 */
#include "account/session_end.hpp"

#include <gtest/gtest.h>

#include "account/pending_redemptions.hpp"
#include "account/quota.hpp"
#include "account/session_store.hpp"
#include "platform/fake/credential_store.hpp"
#include "support/recording_account_effects.hpp"

namespace qf {
namespace {

Session session_with(std::string token, std::int64_t expires_at) {
    return Session{std::move(token), "cid", expires_at, "a@example.com", "u1"};
}

class SessionEnd : public ::testing::Test {
protected:
    void SetUp() override {
        reset_quota_module_for_test();
        Quota q;
        q.credits_restore_at = "2025-03-01T00:00:00Z";
        update_quota_state(q);  // a known reset time, to see it forgotten
    }
    void TearDown() override {
        reset_quota_module_for_test();
        clear_pending_redemptions();
    }
    [[nodiscard]] bool reset_known() { return std::holds_alternative<ResetAt>(QUOTA_STATE.copy().reset); }

    FakeCredentialStore store;
    test::RecordingAccountEffects effects;
    // An hour ahead, so sessions stored with it are still valid when they are loaded back.
    const std::int64_t future = static_cast<std::int64_t>(unix_now_secs()) + 3600;
};

TEST_F(SessionEnd, EndsOnceForTheRefusedToken) {
    ASSERT_TRUE(store_session(store, session_with("old", future)).has_value());
    EXPECT_TRUE(end_session(store, effects, "old"));
    EXPECT_FALSE(load_session(store).has_value());
    EXPECT_FALSE(reset_known());
    EXPECT_EQ(effects.calls(), (std::vector<std::string>{"tray account rows", "phase not-signed-in"}));

    // The first call removed the token, so the second finds no match and the effects stay at two
    // calls. Several requests refused with one token thus end the session once.
    EXPECT_FALSE(end_session(store, effects, "old"));  // nothing left to end
    EXPECT_EQ(effects.calls().size(), 2u);
}

TEST_F(SessionEnd, ANewerSessionStaysAndNothingElseChanges) {
    ASSERT_TRUE(store_session(store, session_with("new", future)).has_value());
    EXPECT_FALSE(end_session(store, effects, "old"));
    EXPECT_EQ(load_session(store)->session_token, "new");
    EXPECT_TRUE(reset_known());
    EXPECT_TRUE(effects.calls().empty());

    store.fail_reads("unavailable");  // an unreadable store holds no token either
    // "new" is both the stored and the refused token, yet the result is false: a token that cannot
    // be read cannot be matched.
    EXPECT_FALSE(end_session(store, effects, "new"));
}

TEST_F(SessionEnd, AnExpiredSessionWithTheRefusedTokenIsEndedToo) {
    // An expiry of -1 lies before the Unix epoch and so is past on any present-day clock. Ending
    // goes by the token, not by whether the session is still valid.
    ASSERT_TRUE(store_session(store, session_with("old", -1)).has_value());
    SESSION_LOCK.poison_for_test();  // a poisoned lock is used as if healthy
    EXPECT_TRUE(end_session(store, effects, "old"));
    SESSION_LOCK.clear_poison_for_test();
    EXPECT_FALSE(load_session(store).has_value());
}

TEST_F(SessionEnd, PendingRedemptionsAreForgottenOnlyWhenTheSessionEnds) {
    // The table's lock is given up at the end of the scope below, before end_session and copy()
    // reach for the same table.
    ASSERT_TRUE(store_session(store, session_with("new", future)).has_value());
    {
        auto table = PENDING_REDEMPTIONS.lock();
        ASSERT_TRUE(table->ticket_for("ABCD12", "new").has_value());
    }
    EXPECT_FALSE(end_session(store, effects, "old"));  // a refusal of an earlier token
    EXPECT_EQ(PENDING_REDEMPTIONS.copy().size(), 1u);
    EXPECT_TRUE(end_session(store, effects, "new"));
    EXPECT_EQ(PENDING_REDEMPTIONS.copy().size(), 0u);
}

TEST_F(SessionEnd, NothingStoredChangesNothing) {
    EXPECT_FALSE(end_session(store, effects, "old"));
    EXPECT_TRUE(reset_known());
    EXPECT_TRUE(effects.calls().empty());
}

}  // namespace
}  // namespace qf
