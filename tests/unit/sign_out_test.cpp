/*
 * Runs sign_out_session against a fake app and checks what remains of the account afterwards, in
 * memory, on disk and on the settings page. The fixture first puts a signed-in account in place,
 * so an empty result afterwards means that the sign-out emptied it. Quota and pending redemptions
 * live in globals that outlast a test, so they are reset around each one. The fake's account
 * effects record calls in sequence, which is how the tests check order, while the captured log
 * shows which steps failed.
 */
#include "account/sign_out.hpp"

#include <gtest/gtest.h>

#include "account/pending_redemptions.hpp"
#include "account/quota.hpp"
#include "account/session_store.hpp"
#include "state/history_owner.hpp"
#include "state/i18n.hpp"
#include "state/windows.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

const std::string HISTORY = R"([{"id":"a","at":1,"text":"x","written":true}])";

class SignOut : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears what an earlier test in the same process may have left in QUOTA_STATE before this
        // one fills it.
        reset_quota_module_for_test();
        fs::create_directories(appdata.app_dir());
        test::write_all(history, HISTORY);
        test::write_all(marker, history_owner_marker("u1"));
        ASSERT_TRUE(store_session(fake.credentials, Session{"tok", "cid", 4102444800, "a@example.com", "u1"}).has_value());
        Quota q;
        // This restore time is what makes quota_known() true: the state then holds a ResetAt until
        // the sign-out clears it.
        q.credits_restore_at = "2030-03-01T00:00:00Z";
        update_quota_state(q);
        show_settings_window(fake.app, std::nullopt);
        auto table = PENDING_REDEMPTIONS.lock();
        // Called for the row it leaves in the table. That row is the 1 that pending() still counts
        // after a failed sign-out and the 0 after a successful one.
        ASSERT_TRUE(table->ticket_for("ABCD12", "tok").has_value());
    }
    [[nodiscard]] std::size_t pending() { return PENDING_REDEMPTIONS.copy().size(); }
    void TearDown() override {
        reset_quota_module_for_test();
        clear_pending_redemptions();
    }
    [[nodiscard]] bool quota_known() { return std::holds_alternative<ResetAt>(QUOTA_STATE.copy().reset); }
    [[nodiscard]] std::vector<std::string> settings_events() {
        return fake.windows.window("settings")->page_events;
    }

    test::ScopedAppData appdata;
    // Both paths are built from appdata, so appdata has to stay declared above them: members are
    // initialised in declaration order.
    fs::path history = appdata.app_dir() / "history.json";
    fs::path marker = appdata.app_dir() / "history-owner";
    test::FakeApp fake;
};

TEST_F(SignOut, EndsTheRoundThenForgetsTheAccountInOrder) {
    fake.account_effects.round_live = true;
    test::LogCapture log;
    ASSERT_TRUE(sign_out_session(fake.app).has_value());
    EXPECT_FALSE(load_session(fake.credentials).has_value());
    EXPECT_FALSE(quota_known());
    EXPECT_EQ(pending(), 0u);
    EXPECT_FALSE(fs::exists(history));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(settings_events(), std::vector<std::string>{"history-changed"});
    // The whole list is compared, so an extra call, a missing one or a different order fails the
    // test. The round has to end before the phase changes.
    EXPECT_EQ(fake.account_effects.calls(),
              (std::vector<std::string>{"end live round", "tray account rows", "phase not-signed-in"}));
    EXPECT_TRUE(log.lines().empty());

    // Again while signed out: the same steps, and missing files are no failure.
    fake.account_effects.clear();
    ASSERT_TRUE(sign_out_session(fake.app).has_value());
    EXPECT_EQ(fake.account_effects.calls(),
              (std::vector<std::string>{"end live round", "tray account rows", "phase not-signed-in"}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SignOut, ASessionThatCannotBeDeletedKeepsTheAccountSignedInAndSaysSo) {
    set_ui_locale("en");
    fake.credentials.fail_removes("the keyring is locked");
    test::LogCapture log;
    auto signed_out = sign_out_session(fake.app);
    ASSERT_FALSE(signed_out.has_value());
    // What happened to the sign-out, not the sign-in's text.
    EXPECT_EQ(signed_out.error(),
              "Still signed in: the session couldn't be removed from the system keyring. Unlock the keyring, then "
              "try again.");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"session not deleted on sign-out: the keyring is locked"});
    // The keyring refused the removal, so the stored token must still load. The checks below show
    // that nothing else was cleared either: a failed deletion stops the sign-out before it touches
    // the rest.
    EXPECT_EQ(load_session(fake.credentials)->session_token, "tok");
    EXPECT_TRUE(quota_known());
    EXPECT_EQ(pending(), 1u);  // still signed in: the preview may still be redeemed
    EXPECT_EQ(test::read_all(history), HISTORY);
    EXPECT_EQ(test::read_all(marker), history_owner_marker("u1"));
    EXPECT_TRUE(settings_events().empty());
    // No signed-out phase or tray rows: only the round was ended (none was live).
    EXPECT_EQ(fake.account_effects.calls(), std::vector<std::string>{"end live round"});

    // A round that the sign-out had already ended shows the failure instead of listening on.
    fake.account_effects.clear();
    // With round_live false, the same failure gave just "end live round". With it true, a "phase
    // failed" call carrying the returned error text must follow.
    fake.account_effects.round_live = true;
    ASSERT_FALSE(sign_out_session(fake.app).has_value());
    EXPECT_EQ(fake.account_effects.calls(),
              (std::vector<std::string>{"end live round", "phase failed " + signed_out.error()}));
}

TEST_F(SignOut, AHistoryThatCannotBeClearedIsLoggedAndTheMarkerStays) {
    fs::remove(history);
    // A folder with something in it now stands where the history file was. Removing a single path
    // fails on a folder that isn't empty, so clearing the history fails while the session can
    // still be deleted.
    fs::create_directories(history / "occupied");
    test::LogCapture log;
    ASSERT_TRUE(sign_out_session(fake.app).has_value());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("history not cleared on sign-out: clear history: ")) << log.lines()[0];
    // The marker names the owner of the history, so it stays as long as the history could not be
    // cleared.
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_FALSE(load_session(fake.credentials).has_value());
    EXPECT_EQ(settings_events(), std::vector<std::string>{"history-changed"});
    EXPECT_EQ(fake.account_effects.calls().back(), "phase not-signed-in");
}

TEST_F(SignOut, WithoutASettingsWindowNoEventIsDispatched) {
    ASSERT_TRUE(fake.windows.close("settings").has_value());
    // Counted after the close, so the search below covers just the calls that the sign-out itself
    // makes.
    const auto before = fake.windows.calls().size();
    ASSERT_TRUE(sign_out_session(fake.app).has_value());
    const auto calls = fake.windows.calls();
    EXPECT_EQ(std::count(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(),
                         "dispatch_page_event settings"),
              0);
}

}  // namespace
}  // namespace qf
