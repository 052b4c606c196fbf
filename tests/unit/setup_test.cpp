/*
 * Runs the start-up routine setup_app against fake windows, tray, hotkeys and credentials, then
 * checks what it left in them, in the log and on disk. A test first arranges the stored state or
 * an injected failure, then runs setup through on_main, then reads the fakes. The talk key and the
 * failure text live outside the fixture, so the key is reset around each test, and tests that loop
 * over cases build their own app folder and FakeApp for each case. Threads are mostly replaced by
 * a counter or a no-op; the test of the program's end starts them for real and must stop them
 * itself.
 */
#include "surface/setup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "account/session_store.hpp"
#include "base/build_config.hpp"
#include "state/hotkey_rules.hpp"
#include "state/i18n.hpp"
#include "state/settings.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/talk_key_state.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for a talk key that setup refuses on its own, before it asks the hotkey service. Tests
// put it in place of the built-in key through reset_talk_key_for_test.
const Hotkey CTRL_C{{Modifier::Control}, KeyCode::KeyC};

// The process-life threads are not started; a refused talk key stays on the HUD while the
// test looks.
SetupConfig config_without_threads() {
    SetupConfig config;
    // The empty Status means success, so setup carries on as if the thread ran while the function
    // it was given is dropped.
    config.start_thread = [](std::function<void(std::stop_token)>) -> Status { return {}; };
    config.hotkey_failure_hold = std::chrono::hours(1);
    return config;
}

// One start of the program: what was there before, and what setup left.
class Setup : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare whole English messages, so the locale is fixed before anything is
        // formatted.
        set_ui_locale("en");
        test::reset_talk_key_for_test();
    }
    // Looping tests also call this by hand between cases, since gtest runs it just once per test.
    void TearDown() override { test::reset_talk_key_for_test(); }

    // The expiry is relative to the present: 3600 gives a session with an hour left, -10 one that
    // ended ten seconds ago.
    void store_session(std::int64_t expires_in_secs, std::string token = "token") {
        const Session session{std::move(token), "client", static_cast<std::int64_t>(unix_now_secs()) + expires_in_secs,
                              "a@example.com", "user-1"};
        // The qf:: prefix is needed because this member hides the namespace function of the same
        // name. A failed ASSERT leaves just this helper, not the calling test.
        ASSERT_TRUE(qf::store_session(m_fake.credentials, session).has_value());
    }
    // Saves default settings with the hotkey text replaced. The text is stored without being
    // parsed, so a test can plant one that does not parse. No path is passed, so the app folder in
    // force at the call receives the file.
    void store_hotkey_text(const std::string& text) {
        Settings settings = settings_default();
        settings.hotkey = text;
        ASSERT_TRUE(write_settings(settings).has_value());
    }

    // Runs setup on the main thread, as the event loop does; the process-life threads are
    // counted, not started.
    Status run_setup() {
        SetupConfig config;
        // The flag is read when setup asks for a thread, so a test has to set it before run_setup.
        // A refused start returns before the counter and is not counted.
        config.start_thread = [this](std::function<void(std::stop_token)>) -> Status {
            if (m_refuse_threads) return fail("Resource temporarily unavailable");
            ++m_threads;
            return {};
        };
        config.hotkey_failure_hold = 1h;  // stays on the HUD while the test looks
        Status done;
        // The lambda writes to locals by reference, so this relies on on_main having finished the
        // call when it returns.
        m_fake.on_main([&] { done = setup_app(m_fake.app, config); });
        return done;
    }

    // Matches a whole recorded call, not a part of one.
    [[nodiscard]] bool has_call(const std::vector<std::string>& calls, std::string_view call) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    [[nodiscard]] std::vector<std::string> effects() { return m_fake.account_effects.calls(); }
    [[nodiscard]] std::optional<std::string> failure_text() { return HOTKEY_FAILURE_TEXT.copy(); }
    [[nodiscard]] fs::path app_file(const char* name) const { return m_app_data.app_dir() / name; }
    // Both fields are copied under one lock, so the phase and its detail belong to the same
    // moment.
    [[nodiscard]] PhaseChange phase() {
        auto state = m_fake.round_state.lock();
        return {state->phase, state->detail};
    }

    // Declared before m_fake so that the folder is in place before the fake app is built and
    // outlives it on destruction.
    test::ScopedAppData m_app_data;
    test::FakeApp m_fake;
    // Counts the thread starts that were accepted; a complete setup makes two.
    int m_threads = 0;
    bool m_refuse_threads = false;
};

// With no session, settings or history stored, setup has to build everything from defaults and end
// by asking for a sign-in.
TEST_F(Setup, FirstStart) {
    test::LogCapture log;
    ASSERT_TRUE(run_setup().has_value());

    const auto lines = log.lines();
    // Stops the test here if lines are missing, because the indexing below would run past the end.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string("version 1.0.4 build ") + build::BUILD_ID + " api https://service.test");
    EXPECT_EQ(lines[1], "hotkey route: native");
    EXPECT_EQ(lines[2], "package: none");

    // The HUD: made hidden, placed, never taking the focus, letting the mouse through.
    auto hud = m_fake.windows.window("hud");
    ASSERT_TRUE(hud.has_value());
    EXPECT_EQ(hud->options.page, "index.html");
    EXPECT_EQ(hud->options.title, "Quillfen");
    EXPECT_EQ(hud->options.inner_size, (LogicalSize{480, 148}));
    EXPECT_FALSE(hud->options.resizable);
    EXPECT_FALSE(hud->options.visible);
    EXPECT_TRUE(hud->options.transparent);
    EXPECT_FALSE(hud->options.decorations);
    EXPECT_TRUE(hud->options.always_on_top);
    EXPECT_FALSE(hud->options.focused);
    EXPECT_TRUE(hud->options.skip_taskbar);
    EXPECT_FALSE(hud->options.shadow);
    EXPECT_FALSE(hud->visible);
    EXPECT_TRUE(hud->non_activating);
    EXPECT_TRUE(hud->ignore_cursor_events);
    const auto calls = m_fake.windows.calls();
    const auto shown = std::find(calls.begin(), calls.end(), "show hud");
    ASSERT_NE(shown, calls.end());
    // The search starts at the show call, so a hide counts only when it comes after it: "show
    // hud", "hide hud" passes and the reverse order fails.
    EXPECT_NE(std::find(shown, calls.end(), "hide hud"), calls.end());

    EXPECT_EQ(m_fake.tray.describe()["icons"].size(), 1u);
    EXPECT_EQ(m_fake.hotkeys.registered(), std::vector<Hotkey>{DEFAULT_HOTKEY});
    EXPECT_FALSE(fs::exists(app_file("settings.json")));  // nothing to re-save
    EXPECT_EQ(m_threads, 2);                               // retention and renewal
    EXPECT_TRUE(m_fake.windows.window_exists("signin"));
    EXPECT_FALSE(m_fake.windows.window_exists("settings"));
    // Nobody is signed in, so the quota and microphone steps seen with a valid session must be
    // absent.
    EXPECT_EQ(effects(), std::vector<std::string>{"tray account rows"});
    EXPECT_EQ(phase().phase, Phase::Idle);
}

TEST_F(Setup, ValidSession) {
    store_session(3600);
    test::LogCapture log;
    ASSERT_TRUE(run_setup().has_value());
    EXPECT_FALSE(m_fake.windows.window_exists("signin"));
    // The whole list is compared, so an extra effect or a changed order fails as well.
    EXPECT_EQ(effects(), (std::vector<std::string>{"tray account rows", "tray quota user-1", "mic probe"}));
    EXPECT_TRUE(fs::exists(app_file("history-owner")));  // adopted for the stored account
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("stored session expired")) << line;
}

TEST_F(Setup, SessionsThatDoNotSignIn) {
    // An expiry equal to the current second already counts as expired. The expiry line depends on
    // the token too: a session that ended ten seconds ago is logged with "token" but not with an
    // empty one, which is treated like no session.
    const struct {
        const char* name;
        std::int64_t expires_in_secs;
        const char* token;
        bool expiry_logged;
    } cases[] = {
        {"expired", -10, "token", true},
        {"expiring this second", 0, "token", true},
        {"empty token", 3600, "", false},
        {"expired with an empty token", -10, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the talk key by hand, so that each case starts from the same key as a fresh test.
        Setup::TearDown();
        test::ScopedAppData app_data;
        test::FakeApp fake;
        // Kept in a variable because the log line must contain this exact number; reading the
        // clock again later could give another second.
        const auto expires_at = static_cast<std::int64_t>(unix_now_secs()) + c.expires_in_secs;
        ASSERT_TRUE(qf::store_session(fake.credentials, Session{c.token, "client", expires_at, "", "user-1"}).has_value());
        test::LogCapture log;
        Status done;
        fake.on_main([&] {
            done = setup_app(fake.app, config_without_threads());
        });
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(log.contains("stored session expired at " + std::to_string(expires_at) + "; sign-in required"),
                  c.expiry_logged);
        EXPECT_TRUE(fake.windows.window_exists("signin"));
        // A session that does not sign in must not claim the history for its user id.
        EXPECT_FALSE(fs::exists(app_data.app_dir() / "history-owner"));
        const auto calls = fake.account_effects.calls();
        EXPECT_FALSE(has_call(calls, "mic probe"));
    }
}

// Every step that asks whether someone is signed in (the tray's rows, the history owner, the
// expiry line, the account step) takes the one read made at start: a keyring that does not
// answer holds the start up once, not once per step.
TEST_F(Setup, TheStoredSessionIsReadOnce) {
    const struct {
        const char* name;
        // No value means nothing is put in the store, which must still cost exactly one read.
        std::optional<std::int64_t> expires_in_secs;
    } cases[] = {{"nothing stored", std::nullopt}, {"valid", 3600}, {"expired", -10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedAppData app_data;
        test::FakeApp fake;
        if (c.expires_in_secs) {
            const auto expires_at = static_cast<std::int64_t>(unix_now_secs()) + *c.expires_in_secs;
            ASSERT_TRUE(qf::store_session(fake.credentials, Session{"token", "client", expires_at, "", "user-1"}));
        }
        Status done;
        fake.on_main([&] { done = setup_app(fake.app, config_without_threads()); });
        ASSERT_TRUE(done.has_value());
        // The count covers the fake's whole life, so a read made while storing the session would
        // show up here too.
        EXPECT_EQ(fake.credentials.reads(), 1);
    }
}

// A refused talk key: the message names the key that was tried, even when the stored text
// does not parse (the built-in key was tried then).
TEST_F(Setup, TalkKeysRefusedAtStart) {
    // Each case pairs a way of refusing the key with the text shown to the user and the line
    // logged. A key held by another app gets its own wording; other failures share the general
    // one.
    const struct {
        const char* name;
        std::function<void(FakeHotkeyService&)> arrange;
        std::string message;
        std::string logged;
    } cases[] = {
        {"taken", [](FakeHotkeyService& h) { h.mark_taken(DEFAULT_HOTKEY); },
         "Ctrl+Alt+Space is used by another app. Choose another talk key in Settings.",
         "hotkey registration failed: HotKey already registered: Ctrl+Alt+Space"},
        {"unusable", [](FakeHotkeyService& h) { h.fail_register(DEFAULT_HOTKEY, "no such key here"); },
         "The talk key Ctrl+Alt+Space could not be set up. Choose another one in Settings.",
         "hotkey registration failed: no such key here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Setup::TearDown();
        test::ScopedAppData app_data;
        test::FakeApp fake;
        // This text does not parse, so setup falls back to the built-in key, the one that arrange
        // makes the service refuse.
        store_hotkey_text("Ctrl+Nonsense");
        c.arrange(fake.hotkeys);
        test::LogCapture log;
        Status done;
        fake.on_main([&] {
            done = setup_app(fake.app, config_without_threads());
        });
        ASSERT_TRUE(done.has_value());  // never a reason to stop
        EXPECT_TRUE(log.contains(c.logged)) << testing::PrintToString(log.lines());
        // The second log line joins the user's message and the bare reason. For the unusable key,
        // cutting the "hotkey registration failed: " prefix leaves "no such key here", so the line
        // ends in "Settings.: no such key here".
        EXPECT_TRUE(log.contains(c.message + ": " + c.logged.substr(std::string("hotkey registration failed: ").size())));
        EXPECT_EQ(HOTKEY_FAILURE_TEXT.copy(), std::optional<std::string>(c.message));
        {
            // The inner block releases the round state's lock before the remaining checks.
            auto state = fake.round_state.lock();
            EXPECT_EQ(state->phase, Phase::Failed);
            EXPECT_EQ(state->detail, c.message);
        }
        auto hud = fake.windows.window("hud");
        ASSERT_TRUE(hud.has_value());
        EXPECT_TRUE(hud->visible);
        auto settings = fake.windows.window("settings");
        ASSERT_TRUE(settings.has_value());
        // The fragment opens the settings page at the talk key, where the user can act on the
        // message.
        EXPECT_EQ(settings->options.page, "settings.html#hotkey");
        EXPECT_TRUE(fake.hotkeys.registered().empty());
        // The later steps still ran.
        EXPECT_TRUE(fake.windows.window_exists("signin"));
    }
}

TEST_F(Setup, AProtectedKeyIsOnlyLogged) {
    test::reset_talk_key_for_test(CTRL_C);
    test::LogCapture log;
    ASSERT_TRUE(run_setup().has_value());
    EXPECT_TRUE(log.contains(t("hotkey.protected")));
    // No call at all is expected: the key is turned down before the service is asked, unlike a key
    // the service refuses.
    EXPECT_TRUE(m_fake.hotkeys.calls().empty());
    EXPECT_EQ(failure_text(), std::nullopt);
    EXPECT_FALSE(m_fake.windows.window("hud")->visible);
    EXPECT_FALSE(m_fake.windows.window_exists("settings"));
    EXPECT_EQ(phase().phase, Phase::Idle);
}

TEST_F(Setup, APoisonedTalkKeyLockRegistersTheBuiltInKey) {
    test::reset_talk_key_for_test(CTRL_C);
    // The lock still holds Ctrl+C. Had setup used that value, the protected key rule would have
    // left nothing registered, so finding the built-in key proves the fallback.
    current_hotkey().poison_for_test();
    ASSERT_TRUE(run_setup().has_value());
    EXPECT_EQ(m_fake.hotkeys.registered(), std::vector<Hotkey>{DEFAULT_HOTKEY});
}

// Both parts share one fixture. The checks also pin the order: the HUD comes before the tray, and
// both come before the hotkey and the threads, so a failure leaves the later steps untouched.
TEST_F(Setup, OnlyTheHudAndTheTrayStopIt) {
    {
        SCOPED_TRACE("the HUD window");
        m_fake.windows.fail_operation("create_window");
        auto done = run_setup();
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), "injected failure");
        EXPECT_TRUE(m_fake.tray.describe()["icons"].empty());
        EXPECT_TRUE(m_fake.hotkeys.calls().empty());
        EXPECT_EQ(m_threads, 0);
        // Switched off again, or the second part would stop at the HUD and never reach the tray.
        m_fake.windows.fail_operation("create_window", false);
    }
    {
        SCOPED_TRACE("the tray");
        m_fake.tray.fail_changes_for_test("no tray here");
        auto done = run_setup();
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), "no tray here");
        EXPECT_TRUE(m_fake.windows.window_exists("hud"));
        EXPECT_TRUE(m_fake.hotkeys.calls().empty());
        EXPECT_EQ(m_threads, 0);
        m_fake.tray.fail_changes_for_test(std::nullopt);
    }
}

TEST_F(Setup, AnExistingHudWindowIsLeftAlone) {
    Status made;
    m_fake.on_main([&] { made = m_fake.windows.create_window(hud_window_options()); });
    ASSERT_TRUE(made.has_value());
    // Remembers how many calls the test itself caused, so that the loop below looks at setup's
    // calls alone.
    const std::size_t before = m_fake.windows.calls().size();
    ASSERT_TRUE(run_setup().has_value());
    const auto calls = m_fake.windows.calls();
    for (std::size_t i = before; i < calls.size(); ++i) EXPECT_EQ(calls[i].find(" hud"), std::string::npos) << calls[i];
    auto hud = m_fake.windows.window("hud");
    // Setup applies these properties after creating the window, so their defaults show that it
    // skipped the whole HUD step.
    EXPECT_FALSE(hud->non_activating);
    EXPECT_FALSE(hud->ignore_cursor_events);
    EXPECT_EQ(hud->position, std::nullopt);
}

TEST_F(Setup, HudOperationFailuresAreDropped) {
    // All four fail in the same run, so an early failure must not keep setup from reaching the
    // hotkey.
    for (const char* operation : {"set_non_activating", "show", "set_ignore_cursor_events", "hide"}) {
        m_fake.windows.fail_operation(operation);
    }
    ASSERT_TRUE(run_setup().has_value());
    EXPECT_TRUE(m_fake.windows.window_exists("hud"));
    EXPECT_EQ(m_fake.hotkeys.registered(), std::vector<Hotkey>{DEFAULT_HOTKEY});
}

TEST_F(Setup, AThreadThatCannotStartStopsTheProgram) {
    m_refuse_threads = true;
    auto done = run_setup();
    ASSERT_FALSE(done.has_value());
    // The thread's error reaches the caller unchanged.
    EXPECT_EQ(done.error(), "Resource temporarily unavailable");
}

// The threads setup starts for the rest of the process reach the keyring, the service and
// the windows: the program's end stops them and has joined them when the stop returns.
TEST_F(Setup, TheProcessThreadsEndWithTheProgram) {
    std::atomic<bool> asleep{false};
    std::atomic<bool> woken{false};
    // start_thread keeps its default here, so real threads are started.
    SetupConfig config;
    config.hotkey_failure_hold = 1h;
    config.renewal.sleep = [&](std::chrono::seconds, std::stop_token stop) {
        asleep = true;
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        // Nothing notifies this condition and the predicate stays false, so a stop request is the
        // one thing that ends the wait.
        never.wait(lock, stop, [] { return false; });
        std::this_thread::sleep_for(20ms);  // a join that did not wait misses what follows
        woken = true;
    };
    Status done;
    m_fake.on_main([&] { done = setup_app(m_fake.app, config); });
    ASSERT_TRUE(done.has_value()) << done.error();
    // The stop must arrive during the sleep; if it came earlier, the sleep might never be entered
    // and woken would stay false.
    ASSERT_TRUE(test::eventually([&] { return asleep.load(); }, "the renewal's sleep"));

    stop_process_threads();
    // Checked once without waiting, because the join has to be complete by now.
    EXPECT_TRUE(woken) << "the renewal still sleeps, or runs, after the end";
}

TEST_F(Setup, TheSettingsFileIsWrittenBackMigrated) {
    fs::create_directories(m_app_data.app_dir());
    // The file lacks the retention_migrated mark, which is what makes its "forever" subject to
    // migration; the hotkey has to survive as written.
    test::write_all(app_file("settings.json"),
                    R"({"history_retention":"forever","hotkey":"Ctrl+Alt+KeyK","unknown_key":1})");
    // A time of 1 is far older than seven days, so the entry must go as soon as the migrated rule
    // is applied.
    test::write_all(app_file("history.json"), R"([{"id":"old","at":1,"text":"x","written":true}])");
    ASSERT_TRUE(run_setup().has_value());
    const Json written = Json::parse(test::read_all(app_file("settings.json")));
    EXPECT_EQ(written.size(), 9u);
    EXPECT_EQ(written["history_retention"], "days7");  // an unmigrated "forever"
    EXPECT_EQ(written["retention_migrated"], true);
    EXPECT_EQ(written["hotkey"], "Ctrl+Alt+KeyK");
    // The seven-day rule was applied to the history at once.
    EXPECT_EQ(test::read_all(app_file("history.json")), "[]");
}

TEST_F(Setup, FailuresOfTheFileStepsAreLoggedAndSetupGoesOn) {
    fs::create_directories(m_app_data.app_dir());
    test::write_all(app_file("settings.json"), R"({"history_retention":"day1"})");
    test::block_state_file(app_file("history.json"));
    test::LogCapture log;
    ASSERT_TRUE(run_setup().has_value());
    const auto lines = log.lines();
    // Just the prefix is compared, since the rest is the reason for the failure.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("history retention not enforced: ");
    })) << testing::PrintToString(lines);
    EXPECT_EQ(m_threads, 2);
    EXPECT_TRUE(m_fake.windows.window_exists("signin"));
}

// The other tests replace this hold with an hour or never meet a refusal, so the default is
// checked by itself.
TEST(SetupConfigDefaults, ARefusedTalkKeyStaysEightSeconds) { EXPECT_EQ(SetupConfig{}.hotkey_failure_hold, 8s); }

}  // namespace
}  // namespace qf
