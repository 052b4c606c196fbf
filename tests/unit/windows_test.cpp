/*
 * Tests how the settings and sign-in windows are opened, raised, closed and sent events. The
 * functions under test act on a fake app whose window host records each call, and the tests read
 * back either the window's state or the list of calls. The first request for a window creates it;
 * a later one raises the window that is already open.
 */
#include "state/windows.hpp"

#include <gtest/gtest.h>

#include "state/i18n.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

class Windows : public ::testing::Test {
protected:
    // The calls the host saw since the last look, without the existence checks.
    std::vector<std::string> new_calls() {
        // `seen` is the length of the call list at the last look. With 5 calls recorded and `seen`
        // at 2, the last 3 are returned and `seen` becomes 5. Tests call this and discard the
        // result to skip the calls made during setup.
        auto all = fake.windows.calls();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return fresh;
    }

    // Declared before `fake`, so it is set up first and torn down last.
    test::ScopedAppData appdata;
    test::FakeApp fake;
    std::size_t seen = 0;
};

TEST_F(Windows, ANewSettingsWindowIsCentredAtItsSizeAndStartsAtTheSection) {
    show_settings_window(fake.app, std::nullopt);
    auto window = fake.windows.window("settings");
    ASSERT_TRUE(window.has_value());
    const WindowOptions& o = window->options;
    EXPECT_EQ(o.page, "settings.html");  // no section: the page starts on its account tab
    EXPECT_EQ(o.title, t("window.settings"));
    EXPECT_EQ(o.inner_size, (LogicalSize{760, 460}));
    EXPECT_EQ(o.min_inner_size, (LogicalSize{680, 420}));
    EXPECT_TRUE(o.resizable);
    EXPECT_TRUE(o.centered);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    EXPECT_TRUE(o.decorations);
    EXPECT_FALSE(o.always_on_top);
    EXPECT_FALSE(o.skip_taskbar);

    // Closed first so that the next call creates a window again. A new window gets its section as
    // part of the page address, whereas an open one has its hash changed.
    ASSERT_TRUE(fake.windows.close("settings").has_value());
    show_settings_window(fake.app, SettingsSection::Hotkey);
    EXPECT_EQ(fake.windows.window("settings")->options.page, "settings.html#hotkey");
}

TEST_F(Windows, AnOpenSettingsWindowIsRaisedAndSwitchedOnlyWhenASectionIsGiven) {
    show_settings_window(fake.app, std::nullopt);
    (void)new_calls();
    show_settings_window(fake.app, std::nullopt);
    EXPECT_EQ(new_calls(), (std::vector<std::string>{"show settings", "unminimize settings", "focus settings"}));
    // Without a section the page is left on whatever tab the user had open.
    EXPECT_TRUE(fake.windows.window("settings")->hashes.empty());

    show_settings_window(fake.app, SettingsSection::Hotkey);
    EXPECT_EQ(new_calls(), (std::vector<std::string>{"set_location_hash settings", "show settings",
                                                     "unminimize settings", "focus settings"}));
    // The hash is passed without the leading "#".
    EXPECT_EQ(fake.windows.window("settings")->hashes, std::vector<std::string>{"hotkey"});
}

TEST_F(Windows, EachRaiseStepIsTriedWhateverTheOthersDid) {
    show_settings_window(fake.app, std::nullopt);
    (void)new_calls();
    // Three of the four steps are made to fail, yet all four must still be attempted in order.
    // Stopping at the first failure would leave the window without focus. The failures are not
    // logged either.
    fake.windows.fail_operation("set_location_hash");
    fake.windows.fail_operation("show");
    fake.windows.fail_operation("unminimize");
    test::LogCapture log;
    show_settings_window(fake.app, SettingsSection::General);
    EXPECT_EQ(new_calls(), (std::vector<std::string>{"set_location_hash settings", "show settings",
                                                     "unminimize settings", "focus settings"}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Windows, TheSignInWindowIsCreatedOrShownAndFocusedButNeverRestored) {
    show_signin_window(fake.app);
    auto window = fake.windows.window("signin");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->options.page, "signin.html");
    EXPECT_EQ(window->options.title, t("window.signin"));
    EXPECT_EQ(window->options.inner_size, (LogicalSize{400, 476}));
    EXPECT_FALSE(window->options.resizable);
    EXPECT_TRUE(window->options.centered);
    EXPECT_TRUE(window->focused);

    (void)new_calls();
    show_signin_window(fake.app);
    // There is no "unminimize" here, unlike for the settings window.
    EXPECT_EQ(new_calls(), (std::vector<std::string>{"show signin", "focus signin"}));

    close_signin_window(fake.app);
    EXPECT_FALSE(fake.windows.window_exists("signin"));
    close_signin_window(fake.app);  // nothing to close
}

TEST_F(Windows, CreationFailuresAreLoggedWithTheirWindowsName) {
    // The show functions return nothing to the caller, so the log is where a failed creation can
    // be seen. The prefix tells which window it was.
    fake.windows.fail_operation("create_window");
    test::LogCapture log;
    show_settings_window(fake.app, SettingsSection::Hotkey);
    show_signin_window(fake.app);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"settings window: injected failure",
                                                     "sign-in window: injected failure"}));
}

TEST_F(Windows, PageEventsGoOnlyToAnOpenSettingsWindow) {
    // With no settings window open, the event is dropped and not kept for later: the list below
    // holds just the two events sent after the window opened.
    dispatch_settings_event(fake.app, PageEvent::HistoryChanged);
    EXPECT_TRUE(new_calls().empty());
    show_settings_window(fake.app, std::nullopt);
    dispatch_settings_event(fake.app, PageEvent::QuotaChanged);
    dispatch_settings_event(fake.app, PageEvent::HistoryChanged);
    EXPECT_EQ(fake.windows.window("settings")->page_events,
              (std::vector<std::string>{"quota-changed", "history-changed"}));
}

// These names double as the page's address fragments, as in "settings.html#hotkey", so renaming
// one here also means changing the page.
TEST(SettingsSections, HaveThePagesTabNames) {
    EXPECT_EQ(settings_section_name(SettingsSection::Account), "account");
    EXPECT_EQ(settings_section_name(SettingsSection::Dictation), "dictation");
    EXPECT_EQ(settings_section_name(SettingsSection::History), "history");
    EXPECT_EQ(settings_section_name(SettingsSection::Hotkey), "hotkey");
    EXPECT_EQ(settings_section_name(SettingsSection::General), "general");
}

}  // namespace
}  // namespace qf
