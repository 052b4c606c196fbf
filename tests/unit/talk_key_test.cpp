/*
 * Follows the talk key from its text to the rounds it drives: the text is parsed into a Hotkey,
 * the settings supply or store it, and key events or a later launch of the program move a round
 * between Idle, Listening and Finishing. The key obeyed at the moment is shared state behind
 * current_hotkey(), which the TalkKey fixture puts back to the default around each test. The round
 * tests use fakes and judge by the phase, the round id, the microphone streams built and the
 * settings window.
 */
#include "round/talk_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "round/finish_round.hpp"
#include "round/live_round.hpp"
#include "round/round_state.hpp"
#include "state/settings.hpp"
#include "state/windows.hpp"
#include "support/eventually.hpp"
#include "support/round_fixture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

TEST(TalkKeyText, ParsesAsTheSettingsWriteIt) {
    struct Case {
        const char* text;
        std::optional<Hotkey> hotkey;
    };
    const Hotkey space{{}, KeyCode::Space};
    // The text is split at each plus sign, blanks around a token are dropped and case is ignored.
    // The last token must be a key and all before it modifiers, so "Ctrl+KeyA+KeyB" fails at KeyA.
    const Case cases[] = {
        {"Ctrl+Alt+Space", DEFAULT_HOTKEY},
        {"ctrl + alt + space", DEFAULT_HOTKEY},  // the default in lower case with blanks
        {"CONTROL+OPTION+SPACE", DEFAULT_HOTKEY},
        {"CmdOrCtrl+Alt+Space", DEFAULT_HOTKEY},  // Control on this platform
        {"Space", space},                         // one token: a key without modifiers
        {"Shift+KeyD", Hotkey{{Modifier::Shift}, KeyCode::KeyD}},
        {"Super+F9", Hotkey{{Modifier::Super}, KeyCode::F9}},
        {"Ctrl+Alt+", std::nullopt},       // empty last token
        {"Ctrl+KeyA+KeyB", std::nullopt},  // two keys after the modifiers
        {"Ctrl+Alt", std::nullopt},        // modifiers only
        {"", std::nullopt},
        {"Ctrl+Alt+NoSuchKey", std::nullopt},
    };
    for (const auto& c : cases) {
        // The quotes in the message keep empty text and stray blanks visible when a row fails.
        EXPECT_EQ(parse_hotkey(c.text), c.hotkey) << '"' << c.text << '"';
    }
}

TEST(TalkKeyText, RouteNamesAndErrorHelpers) {
    EXPECT_EQ(hotkey_route_json(HotkeyRoute::Native), "native");
    EXPECT_EQ(hotkey_route_json(HotkeyRoute::Portal), "portal");
    EXPECT_EQ(hotkey_route_json(HotkeyRoute::Device), "device");
    EXPECT_EQ(hotkey_route_json(HotkeyRoute::Manual), "manual");

    EXPECT_EQ(join_error_texts("first", std::nullopt), "first");
    EXPECT_EQ(join_error_texts("first", std::string("second")), "first; second");
    // Whether a second text is present decides, not whether it has content: an empty one still
    // adds the separator.
    EXPECT_EQ(join_error_texts("first", std::string()), "first; ");

    // The phrase may stand anywhere in the error text, but its case must match.
    EXPECT_TRUE(hotkey_already_registered("RegisterHotKey failed: HotKey already registered"));
    EXPECT_TRUE(hotkey_already_registered("HotKey already registered"));
    EXPECT_FALSE(hotkey_already_registered("hotkey already registered"));
    EXPECT_FALSE(hotkey_already_registered("HotKey not registered"));
}

TEST(TalkKeySettings, TheStoredKeyOrTheDefaultWhenItDoesNotParse) {
    test::ScopedAppData app_data;
    EXPECT_EQ(hotkey_from_settings(), DEFAULT_HOTKEY);  // no settings file

    Settings settings;
    settings.hotkey = "Shift+F9";
    ASSERT_TRUE(write_settings(settings).has_value());
    EXPECT_EQ(hotkey_from_settings(), (Hotkey{{Modifier::Shift}, KeyCode::F9}));

    // Ends in an empty token, so it cannot be parsed, although the settings file itself is valid.
    settings.hotkey = "Ctrl+";
    ASSERT_TRUE(write_settings(settings).has_value());
    const std::string stored = test::read_all(app_data.app_dir() / "settings.json");
    EXPECT_EQ(hotkey_from_settings(), DEFAULT_HOTKEY);
    EXPECT_EQ(test::read_all(app_data.app_dir() / "settings.json"), stored);  // left as it is
}

TEST(TalkKeySettings, PersistReplacesOrKeepsTheTextAndPassesTheWritersError) {
    test::ScopedAppData app_data;
    Settings settings;
    settings.target_language = "de";
    // Replace writes the argument over whatever hotkey the settings hold; the other members are
    // saved as passed in.
    ASSERT_TRUE(persist_hotkey(settings, "Alt+KeyQ", HotkeyField::Replace).has_value());
    EXPECT_EQ(load_settings().hotkey, "Alt+KeyQ");
    EXPECT_EQ(load_settings().target_language, "de");

    settings.hotkey = "Shift+F2";
    // With Keep the argument is ignored, and the hotkey already in the settings is what gets
    // saved.
    ASSERT_TRUE(persist_hotkey(settings, "Alt+KeyQ", HotkeyField::Keep).has_value());
    EXPECT_EQ(load_settings().hotkey, "Shift+F2");

    // The folder cannot be made: a file stands where it would be.
    std::filesystem::remove_all(app_data.app_dir());
    test::write_all(app_data.app_dir(), "not a folder");
    // Writing directly first yields the error to expect, so the test does not depend on the
    // wording of the system's message.
    const auto expected = write_settings(settings);
    ASSERT_FALSE(expected.has_value());
    const auto persisted = persist_hotkey(settings, "Alt+KeyQ", HotkeyField::Replace);
    ASSERT_FALSE(persisted.has_value());
    EXPECT_EQ(persisted.error(), expected.error());
}

class TalkKey : public ::testing::Test {
protected:
    void SetUp() override { current_hotkey().set(DEFAULT_HOTKEY); }
    void TearDown() override {
        // A test here poisons the shared key, and without this the poison would carry over into
        // later tests.
        current_hotkey().clear_poison_for_test();
        current_hotkey().set(DEFAULT_HOTKEY);
    }
    void shortcut(const Hotkey& hotkey, HotkeyState state) { on_global_shortcut(f.app(), hotkey, state, f.config); }
    void launch(std::vector<std::string> args) { on_second_instance(f.app(), args, "/somewhere", f.config); }
    bool settings_open() { return f.fake.windows.window(SETTINGS_LABEL).has_value(); }

    test::RoundFixture f;
};

TEST_F(TalkKey, TheCurrentKeyPressesAndReleasesAndAnyOtherIsIgnored) {
    const Hotkey old_key{{Modifier::Control, Modifier::Shift}, KeyCode::KeyK};
    shortcut(old_key, HotkeyState::Pressed);
    shortcut(old_key, HotkeyState::Released);
    EXPECT_EQ(f.phase(), Phase::Idle);
    // No stream was built, so the foreign key did not even open the microphone for a moment.
    EXPECT_EQ(f.fake.microphone.streams_built(), 0);

    shortcut(DEFAULT_HOTKEY, HotkeyState::Pressed);
    EXPECT_EQ(f.phase(), Phase::Listening);
    // Only the release of the current key may end the round; another key coming up leaves it
    // listening.
    shortcut(old_key, HotkeyState::Released);
    EXPECT_EQ(f.phase(), Phase::Listening);
    shortcut(DEFAULT_HOTKEY, HotkeyState::Released);
    EXPECT_EQ(f.phase(), Phase::Finishing);
}

// A round closed while its key stays held, at the limit or by a "toggle": the key is still in
// use, for a paste to wait on, until the key service sees it come up. Any release counts, so
// a key changed while held is not held for ever.
TEST_F(TalkKey, StaysInUseAfterItsRoundClosedUntilItComesUp) {
    struct Case {
        const char* name;
        std::function<void()> close_while_held;
        bool key_changed_while_held;
    };
    // Each row closes the round while the key is still down. The toggle row also calls close_round
    // itself, so that the round is closed before the shared checks run.
    const Case cases[] = {
        {"closed at the limit", [this] { round_limit_reached(f.app(), f.round_id(), f.config); }, false},
        {"closed by a toggle", [this] { launch({"quillfen", "toggle"}); close_round(f.app(), f.round_id(), f.config); },
         false},
        {"the key changed while held", [this] { round_limit_reached(f.app(), f.round_id(), f.config); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last row changes the key, so each pass puts the default back before pressing it.
        current_hotkey().set(DEFAULT_HOTKEY);
        shortcut(DEFAULT_HOTKEY, HotkeyState::Pressed);
        ASSERT_TRUE(f.live());
        c.close_while_held();
        ASSERT_FALSE(f.live());
        EXPECT_TRUE(talk_key_in_use(f.app()));
        // From here the release below belongs to a key that is no longer the current one. It would
        // not end a round, but it must still clear the key's use.
        if (c.key_changed_while_held) current_hotkey().set(Hotkey{{Modifier::Control, Modifier::Shift}, KeyCode::KeyK});
        shortcut(DEFAULT_HOTKEY, HotkeyState::Released);
        EXPECT_FALSE(talk_key_in_use(f.app()));
        // Finishing goes on in the background; waiting keeps one row's tasks from running into the
        // next row or past the end of the test.
        ASSERT_TRUE(wait_for_finishing_tasks(test::EVENTUALLY_DEADLINE));
    }
}

TEST_F(TalkKey, APoisonedKeyMakesTheProgramDeafToIt) {
    // An unreadable key matches nothing: there is no fallback to the default, which is why
    // pressing the default does nothing here.
    current_hotkey().poison_for_test();
    shortcut(DEFAULT_HOTKEY, HotkeyState::Pressed);
    EXPECT_EQ(f.phase(), Phase::Idle);
    EXPECT_EQ(f.fake.microphone.streams_built(), 0);
}

TEST_F(TalkKey, ALaterLaunchTogglesOrOpensTheSettings) {
    struct Case {
        const char* name;
        bool live_before;
        std::vector<std::string> args;
        Phase phase_after;
        bool settings;
    };
    // The word is looked for among all the arguments, the program path included, and counted once.
    // If each "toggle" acted, the row with two would start a round and stop it again.
    const std::vector<Case> cases = {
        {"no argument opens the settings", false, {"quillfen"}, Phase::Idle, true},
        {"toggle starts a round", false, {"quillfen", "toggle"}, Phase::Listening, false},
        {"toggle after another argument", false, {"quillfen", "--quiet", "toggle"}, Phase::Listening, false},
        {"toggle twice counts once", false, {"quillfen", "toggle", "toggle"}, Phase::Listening, false},
        {"the program path itself may be it", false, {"toggle"}, Phase::Listening, false},
        {"toggle stops a live round", true, {"quillfen", "toggle"}, Phase::Finishing, false},
        {"other arguments open the settings even while live", true, {"quillfen", "--open"}, Phase::Listening, true},
        {"the word is matched exactly", false, {"quillfen", "Toggle"}, Phase::Idle, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)f.fake.windows.close(SETTINGS_LABEL);
        {
            // Back to no round at all.
            auto state = f.fake.round_state.lock();
            // The fields are cleared together under the lock, and the braces release it before
            // launch works on the same state. The round id is not reset, so the checks below
            // compare against earlier ids.
            state->capture.reset();
            state->close_at.reset();
            state->phase = Phase::Idle;
        }
        const std::uint64_t round_before = f.round_id();
        if (c.live_before) {
            // The live round is itself started by a toggle, so the row's own toggle is the second
            // and stops it.
            launch({"quillfen", "toggle"});
            ASSERT_TRUE(f.live());
        }
        const std::uint64_t round_live = f.round_id();
        launch(c.args);
        EXPECT_EQ(f.phase(), c.phase_after);
        EXPECT_EQ(settings_open(), c.settings);
        // A new id is expected only if this launch started the round. From id 4 with no round, a
        // toggle must give 5; with round 5 live, a toggle or "--open" must leave 5.
        const std::uint64_t started = c.phase_after == Phase::Listening && !c.live_before ? 1 : 0;
        EXPECT_EQ(f.round_id(), (c.live_before ? round_live : round_before) + started);
    }
}

TEST_F(TalkKey, APoisonedRoundStateMakesToggleAStartThatGivesUp) {
    // With the round state unreadable, the toggle cannot tell whether a round is live. It counts
    // as a start, which then ends before the microphone is opened, and the settings window does
    // not open in its place.
    f.fake.round_state.poison_for_test();
    launch({"quillfen", "toggle"});
    EXPECT_EQ(f.fake.microphone.streams_built(), 0);
    EXPECT_FALSE(settings_open());
}

}  // namespace
}  // namespace qf
