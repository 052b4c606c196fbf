/*
 * Drives the shortcut commands against a fake registry that records register and unregister calls.
 * A change is parsed and checked, the new key is registered, settings.json is written and the old
 * key is released last; a failing step undoes the ones before it. The tests compare the call list,
 * the registered keys, the stored text and the current key, which have to agree afterwards. The
 * status tests then show how the same state reaches the settings page.
 */
#include "commands/hotkey_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "state/hotkey_rules.hpp"
#include "state/i18n.hpp"
#include "state/settings.hpp"
#include "support/command_app.hpp"
#include "support/log_capture.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// The new key of most change tests. It differs from the built-in key, so both can be registered at
// once during a change.
const Hotkey CTRL_SHIFT_D{{Modifier::Control, Modifier::Shift}, KeyCode::KeyD};

class TalkKeyCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The built-in key, stored under a spelling of its own and registered, as after a
        // good start.
        store_hotkey_text("ctrl+alt+space");
        ASSERT_TRUE(m_commands.fake.hotkeys.register_hotkey(DEFAULT_HOTKEY).has_value());
    }
    // The current key and the failure text live outside the fixture, and some tests poison their
    // locks. Without a reset the next test would start from that state.
    void TearDown() override { test::reset_talk_key_for_test(); }

    void store_hotkey_text(const std::string& text) {
        Settings settings = settings_default();
        settings.hotkey = text;
        ASSERT_TRUE(write_settings(settings).has_value());
    }
    [[nodiscard]] fs::path settings_file() const { return m_commands.app_data.app_dir() / "settings.json"; }
    [[nodiscard]] Hotkey current() { return current_hotkey().copy(); }
    [[nodiscard]] std::vector<std::string> calls_after_setup() {
        auto calls = m_commands.fake.hotkeys.calls();
        // Relies on SetUp having registered successfully: erasing from an empty list would be
        // undefined.
        calls.erase(calls.begin());  // the registration of SetUp
        return calls;
    }
    App& app() { return m_commands.fake.app; }

    test::CommandApp m_commands;
};

TEST_F(TalkKeyCommands, ANewKeyIsRegisteredStoredAndTheOldOneReleased) {
    // An old message is planted so that the test can see a successful change clear it.
    HOTKEY_FAILURE_TEXT.set("an old failure");
    ASSERT_TRUE(set_hotkey(app(), "Ctrl+Shift+KeyD").has_value());

    // The new key comes first. If its registration fails, the old one has not been released and
    // the user still has a working shortcut.
    EXPECT_EQ(calls_after_setup(), (std::vector<std::string>{"register Ctrl+Shift+KeyD", "unregister Ctrl+Alt+Space"}));
    EXPECT_EQ(m_commands.fake.hotkeys.registered(), std::vector<Hotkey>{CTRL_SHIFT_D});
    EXPECT_EQ(load_settings().hotkey, "Ctrl+Shift+KeyD");
    EXPECT_EQ(current(), CTRL_SHIFT_D);
    EXPECT_EQ(HOTKEY_FAILURE_TEXT.copy(), std::nullopt);
    // The values are route, display, detail and command. The display now follows the newly stored
    // text.
    EXPECT_EQ(hotkey_status(app()), (HotkeyStatus{"native", "Ctrl+Shift+KeyD", "", ""}));
}

TEST_F(TalkKeyCommands, TheCurrentRegisteredKeyAgainChangesNothingButTheStartUpMessage) {
    HOTKEY_FAILURE_TEXT.set("an old failure");
    // The stored spelling is lower case while the request uses the standard one, so even a
    // harmless rewrite of the same key would change these bytes.
    const std::string before = test::read_all(settings_file());
    ASSERT_TRUE(set_hotkey(app(), "Ctrl+Alt+Space").has_value());
    EXPECT_TRUE(calls_after_setup().empty());
    EXPECT_EQ(test::read_all(settings_file()), before);  // not even respelled
    EXPECT_EQ(HOTKEY_FAILURE_TEXT.copy(), std::nullopt);
}

TEST_F(TalkKeyCommands, AKeyThatFailedAtStartIsRegisteredAgainAndNothingIsReleased) {
    // Stands in for a registration that failed at start: the key is current but not held. The fake
    // records this call too, so it leads the list expected further down.
    ASSERT_TRUE(m_commands.fake.hotkeys.unregister_hotkey(DEFAULT_HOTKEY).has_value());
    HOTKEY_FAILURE_TEXT.set("taken at start");
    EXPECT_EQ(hotkey_status(app()), (HotkeyStatus{"native", "", "taken at start", ""}));

    ASSERT_TRUE(set_hotkey(app(), "Ctrl+Alt+Space").has_value());
    // The requested key equals the current one but is not registered, so it is registered afresh.
    // There is no release after it, which would drop the very key just gained.
    EXPECT_EQ(calls_after_setup(), (std::vector<std::string>{"unregister Ctrl+Alt+Space", "register Ctrl+Alt+Space"}));
    EXPECT_EQ(load_settings().hotkey, "Ctrl+Alt+Space");
    EXPECT_EQ(hotkey_status(app()), (HotkeyStatus{"native", "Ctrl+Alt+Space", "", ""}));
}

TEST_F(TalkKeyCommands, TextsRefusedBeforeAnythingIsTouched) {
    const struct {
        const char* raw;
        std::string refusal;
    } cases[] = {
        {"Ctrl+", "That key combination was not understood: Ctrl+"},
        {"", "That key combination was not understood: "},
        {"Ctrl+Alt", "That key combination was not understood: Ctrl+Alt"},
        {"Ctrl+S", t("hotkey.protected")},
        {"ctrl+shift+v", t("hotkey.protected")},
        {"Control+KeyA", t("hotkey.protected")},
    };
    const std::string before = test::read_all(settings_file());
    for (const auto& c : cases) {
        auto refused = set_hotkey(app(), c.raw);
        ASSERT_FALSE(refused.has_value()) << c.raw;
        EXPECT_EQ(refused.error(), c.refusal) << c.raw;
    }
    // The refusals come before the first registry call and before settings.json is written, so
    // there is nothing to roll back.
    EXPECT_TRUE(calls_after_setup().empty());
    EXPECT_EQ(test::read_all(settings_file()), before);
    EXPECT_EQ(current(), DEFAULT_HOTKEY);
}

// Each failing step of a change, and what stays: the old key registered and current,
// settings.json back at its old text, the new key released.
TEST_F(TalkKeyCommands, AFailedStepRollsBackWhatWentBefore) {
    const struct {
        const char* name;
        std::function<void(test::CommandApp&)> arrange;
        std::string refusal;
        std::string logged;
        std::vector<std::string> calls;
        // What stays registered: the old key, and a new key whose release failed.
        std::vector<Hotkey> registered = {DEFAULT_HOTKEY};
    } cases[] = {
        {"taken by another program",
         [](test::CommandApp& c) { c.fake.hotkeys.mark_taken(CTRL_SHIFT_D); },
         "Ctrl+Shift+KeyD is already used by another app — choose a different combination",
         "hotkey.taken: HotKey already registered: Ctrl+Shift+KeyD",
         {"register Ctrl+Shift+KeyD"}},
        {"refused for another reason",
         [](test::CommandApp& c) { c.fake.hotkeys.fail_register(CTRL_SHIFT_D, "no such key on this keyboard"); },
         "Could not change shortcut.",
         "hotkey.failed: no such key on this keyboard",
         {"register Ctrl+Shift+KeyD"}},
        {"settings.json not written",
         [](test::CommandApp& c) {
             test::block_state_file(c.app_data.app_dir() / "settings.json");
         },
         "Could not change shortcut.",
         "hotkey.failed: write settings: ",
         {"register Ctrl+Shift+KeyD", "unregister Ctrl+Shift+KeyD"}},
        {"settings.json not written and the new key not released",
         [](test::CommandApp& c) {
             test::block_state_file(c.app_data.app_dir() / "settings.json");
             // Makes the rollback fail too. Its error is appended to the first one after a
             // semicolon, and both keys stay registered.
             c.fake.hotkeys.fail_unregister(CTRL_SHIFT_D, "stuck");
         },
         "Could not change shortcut.",
         "; stuck",
         {"register Ctrl+Shift+KeyD", "unregister Ctrl+Shift+KeyD"},
         {DEFAULT_HOTKEY, CTRL_SHIFT_D}},
        {"the old key not released",
         [](test::CommandApp& c) { c.fake.hotkeys.fail_unregister(DEFAULT_HOTKEY, "the old key is stuck"); },
         "Could not change shortcut.",
         "hotkey.failed: the old key is stuck",
         {"register Ctrl+Shift+KeyD", "unregister Ctrl+Alt+Space", "unregister Ctrl+Shift+KeyD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh app for each case, so failures arranged earlier do not carry over. It must exist
        // before the settings are stored, since they are read back from its folder.
        test::CommandApp commands;
        store_hotkey_text("ctrl+alt+space");
        // Read before the failure is arranged, because arranging may block this very path.
        const std::string before = test::read_all(commands.app_data.app_dir() / "settings.json");
        ASSERT_TRUE(commands.fake.hotkeys.register_hotkey(DEFAULT_HOTKEY).has_value());
        c.arrange(commands);
        test::LogCapture log;

        auto refused = set_hotkey(commands.fake.app, "Ctrl+Shift+KeyD");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.refusal);
        const auto lines = log.lines();
        // Searches for a fragment in the captured lines, as some expected texts are just the start
        // or the end of a longer message.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(c.logged) != std::string::npos; }))
            << "no log line with: " << c.logged;

        auto calls = commands.fake.hotkeys.calls();
        calls.erase(calls.begin());
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(commands.fake.hotkeys.registered(), c.registered);
        EXPECT_EQ(current(), DEFAULT_HOTKEY);
        // Where the path itself was blocked there may be no plain file to compare; in the other
        // cases the old text must be back byte for byte.
        if (fs::is_regular_file(commands.app_data.app_dir() / "settings.json")) {
            EXPECT_EQ(test::read_all(commands.app_data.app_dir() / "settings.json"), before);
        }
    }
}

TEST_F(TalkKeyCommands, APoisonedTalkKeyLockRefusesAndChangesNothing) {
    // With the lock poisoned the current key cannot be read, so the command cannot know what to
    // release and has to stop before registering anything.
    current_hotkey().poison_for_test();
    test::LogCapture log;
    auto refused = set_hotkey(app(), "Ctrl+Shift+KeyD");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Could not change shortcut.");
    EXPECT_TRUE(log.contains("hotkey.failed: poisoned lock: another task failed inside"));
    EXPECT_TRUE(calls_after_setup().empty());
    // The page then shows neither a key nor a message.
    EXPECT_EQ(hotkey_status(app()), (HotkeyStatus{"native", "", "", ""}));
}

TEST_F(TalkKeyCommands, StatusOfAKeyThatIsNotRegistered) {
    ASSERT_TRUE(m_commands.fake.hotkeys.unregister_hotkey(DEFAULT_HOTKEY).has_value());
    // No failure text was recorded, so the detail falls back to a general hint.
    EXPECT_EQ(hotkey_status(app()), (HotkeyStatus{"native", "", "Not bound — set a shortcut", ""}));
    HOTKEY_FAILURE_TEXT.poison_for_test();
    // An unreadable failure text is treated like a missing one, so the status still gives the
    // hint.
    EXPECT_EQ(hotkey_status(app()).detail, "Not bound — set a shortcut");
}

// The stored text is displayed only when it names the key in use, which keeps the user's own
// spelling. Otherwise the standard spelling of the current key is shown.
TEST_F(TalkKeyCommands, StatusShowsTheKeyInUseWhenTheStoredTextDoesNotNameIt) {
    EXPECT_EQ(hotkey_status(app()).display, "ctrl+alt+space");  // as the user wrote it
    store_hotkey_text("Ctrl+Nonsense");  // the built-in key stays in use
    EXPECT_EQ(hotkey_status(app()).display, "Ctrl+Alt+Space");
}

TEST(TalkKeyStatus, AsTheSettingsPageReadsIt) {
    // The object carries keyboard_help as false in addition to the four values given here.
    EXPECT_EQ(hotkey_status_json(HotkeyStatus{"native", "Ctrl+Alt+Space", "", ""}),
              (Json{{"route", "native"}, {"display", "Ctrl+Alt+Space"}, {"detail", ""}, {"command", ""},
                    {"keyboard_help", false}}));
}

TEST(ManualToggleCommand, QuotesThePathForAShell) {
    EXPECT_EQ(manual_toggle_command("/opt/quillfen/quillfen"), "'/opt/quillfen/quillfen' toggle");
    // Inside single quotes a shell treats a blank as plain text but cannot escape a quote. Each
    // quote in the path therefore closes the quoted part, adds an escaped quote and opens a new
    // part.
    EXPECT_EQ(manual_toggle_command("/home/o'neil/a b/quillfen"), "'/home/o'\\''neil/a b/quillfen' toggle");
}

TEST(ConfigureHotkey, AlwaysRefusesWithTheSystemHint) {
    // The refusal is a translated text, so the language is fixed before comparing it with the
    // English wording.
    set_ui_locale("en");
    EXPECT_EQ(configure_hotkey(),
              "The system manages this shortcut. Click the key to change it in the system dialog. Avoid common Save, "
              "Copy and Paste shortcuts; only system-confirmed bindings appear here.");
}

}  // namespace
}  // namespace qf
