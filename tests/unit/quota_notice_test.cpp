/*
 * Checks who is told when the quota changes. The stored session decides whether the tray merely
 * refreshes its rows or starts a quota refresh for that user, and an open settings window receives
 * a page event.
 */
#include "account/quota_notice.hpp"

#include <gtest/gtest.h>

#include "account/session_store.hpp"
#include "state/windows.hpp"
#include "support/fake_app.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

class QuotaNotice : public ::testing::Test {
protected:
    test::ScopedAppData appdata;
    test::FakeApp fake;
};

TEST_F(QuotaNotice, WithoutSessionOrWindowOnlyTheTraysRowsAreRefreshed) {
    notify_quota_changed(fake.app);
    EXPECT_EQ(fake.account_effects.calls(), std::vector<std::string>{"tray account rows"});

    // An expired session counts as none.
    fake.account_effects.clear();
    // The third member is the expiry in Unix seconds, so 1 lies far in the past.
    ASSERT_TRUE(store_session(fake.credentials, Session{"old", "cid", 1, "", "u1"}).has_value());
    notify_quota_changed(fake.app);
    EXPECT_EQ(fake.account_effects.calls(), std::vector<std::string>{"tray account rows"});
}

TEST_F(QuotaNotice, AValidSessionStartsTheTraysQuotaRefreshAndTheSettingsPageHearsOfIt) {
    ASSERT_TRUE(store_session(fake.credentials, Session{"tok", "cid", 4102444800, "", "u1"}).has_value());
    notify_quota_changed(fake.app);  // with or without a settings window
    // Opened between the two notices, so the tray records two refreshes while the page hears only
    // the second notice.
    show_settings_window(fake.app, std::nullopt);
    notify_quota_changed(fake.app);
    EXPECT_EQ(fake.account_effects.calls(), (std::vector<std::string>{"tray quota u1", "tray quota u1"}));
    EXPECT_EQ(fake.windows.window("settings")->page_events, std::vector<std::string>{"quota-changed"});
}

}  // namespace
}  // namespace qf
