/*
 * Drives the settings commands against a fake application and checks what they leave behind: the
 * settings file, the history file, the tray, the open windows, the HUD state and the log. A save
 * writes the settings first and acts on them afterwards, so a failed write changes nothing else,
 * while a failure in a later step leaves the new settings on disk. Errors returned to the page are
 * short translated texts, and the technical cause goes to the log. Autostart works in the opposite
 * order: the system is changed and read back, and then the setting is stored.
 */
#include "commands/settings_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/system.hpp"
#include "state/i18n.hpp"
#include "state/settings.hpp"
#include "state/windows.hpp"
#include "support/command_app.hpp"
#include "support/log_capture.hpp"
#include "surface/setup.hpp"
#include "surface/tray.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Gives each test its own fake application and data directory. The interface locale lives outside
// the fixture, which is why it needs resetting.
class SettingsCommands : public ::testing::Test {
protected:
    // Several tests switch the locale to German or French, and others compare English texts, so
    // the order of tests would matter without this.
    void TearDown() override { set_ui_locale("en"); }

    [[nodiscard]] fs::path settings_file() const { return m_commands.app_data.app_dir() / "settings.json"; }
    [[nodiscard]] fs::path history_file() const { return m_commands.app_data.app_dir() / "history.json"; }
    App& app() { return m_commands.fake.app; }
    // The tray as setup builds it, so a re-title can be seen.
    void build_tray() {
        Status built;
        // The result is carried out of the lambda because an ASSERT inside it would return from
        // the lambda alone and let the test go on.
        m_commands.fake.on_main([&] { built = build_tray_menu(app()); });
        ASSERT_TRUE(built.has_value()) << built.error();
        // Forgets whatever building the tray recorded, so that an entry found later comes from a
        // re-title.
        m_commands.fake.account_effects.clear();
    }
    // True once the effect list holds the entry for the tray rows. It stays true until the list is
    // cleared, so a test that looks for a second re-title has to clear it in between.
    [[nodiscard]] bool tray_retitled() {
        const auto calls = m_commands.fake.account_effects.calls();
        return std::find(calls.begin(), calls.end(), "tray account rows") != calls.end();
    }

    test::CommandApp m_commands;
};

TEST_F(SettingsCommands, GetSettingsGivesTheStoredRecordInFileOrder) {
    // Nothing has been written, so these are the defaults. Comparing dumped text fixes the order
    // of the keys as well as their values.
    EXPECT_EQ(settings_json(get_settings()).dump(),
              R"({"target_language":"source","recent_languages":[],"commit_ime":true,"history_retention":"days7",)"
              R"("retention_migrated":true,"hotkey":"Ctrl+Alt+Space","autostart":true,"auto_update":true,)"
              R"("ui_locale":"system"})");
}

// The page's record is written except the fields other commands own; a stored "forever"
// survives a page that sent no migration flag.
TEST_F(SettingsCommands, SaveKeepsTheFieldsOtherOperationsOwn) {
    // The hotkey, autostart and both language fields differ from what the page sends below, so a
    // value taken from the wrong side shows up.
    Settings stored = settings_default();
    stored.hotkey = "Ctrl+Shift+KeyD";
    stored.autostart = false;
    stored.target_language = "de-DE";
    stored.recent_languages = {"de-DE", "fr-FR"};
    stored.history_retention = HistoryRetention::Forever;
    stored.retention_migrated = true;
    ASSERT_TRUE(write_settings(stored).has_value());

    // Forever together with a missing flag is the pair that reading a file turns into seven days.
    // The save has to take the flag from the stored record before that rule can apply to the
    // page's copy.
    auto incoming = settings_from_json(Json{{"target_language", "ja-JP"},
                                            {"recent_languages", {"ja-JP"}},
                                            {"commit_ime", false},
                                            {"history_retention", "forever"},
                                            {"hotkey", "Ctrl+Alt+KeyK"},
                                            {"autostart", true},
                                            {"auto_update", false},
                                            {"ui_locale", "system"}});
    ASSERT_TRUE(incoming.has_value());
    ASSERT_FALSE(incoming->retention_migrated);  // what a page that omits it sends
    ASSERT_TRUE(save_settings(app(), *incoming).has_value());

    const Settings saved = load_settings();
    EXPECT_EQ(saved.hotkey, "Ctrl+Shift+KeyD");
    EXPECT_FALSE(saved.autostart);
    EXPECT_EQ(saved.target_language, "de-DE");
    EXPECT_EQ(saved.recent_languages, (std::vector<std::string>{"de-DE", "fr-FR"}));
    EXPECT_EQ(saved.history_retention, HistoryRetention::Forever);  // not migrated to seven days
    EXPECT_TRUE(saved.retention_migrated);
    // What the page owns was written.
    EXPECT_FALSE(saved.commit_ime);
    EXPECT_FALSE(saved.auto_update);
}

// An open sign-in page is told of a new interface language (it then takes its texts in it
// and makes room for its messages anew), and only of a new one.
TEST_F(SettingsCommands, ANewInterfaceLanguageIsDispatchedIntoAnOpenSignInPage) {
    show_signin_window(app());
    Settings incoming = load_settings();
    ASSERT_TRUE(save_settings(app(), incoming).has_value());
    // The first save repeats the stored language, so the page hears nothing even though the file
    // was written.
    EXPECT_TRUE(m_commands.fake.windows.window("signin")->page_events.empty());
    incoming.ui_locale = "de";
    ASSERT_TRUE(save_settings(app(), incoming).has_value());
    // Comparing the whole list also shows that one change sends one event, not several.
    EXPECT_EQ(m_commands.fake.windows.window("signin")->page_events, std::vector<std::string>{"ui-language-changed"});
}

TEST_F(SettingsCommands, ANewInterfaceLanguageBecomesCurrentAndRetitlesTheTray) {
    build_tray();
    Settings incoming = load_settings();  // ui_locale "system"
    // The same "system" value goes back, so there is no reason to touch the tray.
    ASSERT_TRUE(save_settings(app(), incoming).has_value());
    EXPECT_FALSE(tray_retitled());

    incoming.ui_locale = "de";
    ASSERT_TRUE(save_settings(app(), incoming).has_value());
    EXPECT_EQ(current_ui_locale(), "de");
    EXPECT_TRUE(tray_retitled());
    const Json tray = m_commands.fake.tray.describe();
    // The last row of the menu is the quit row. Its text is read from the tray itself, which shows
    // that the new title arrived there and was not just recorded as an effect.
    EXPECT_EQ(tray["icons"][0]["menu"].back()["text"], lookup_translation("de", "tray.quit"));

    // Another spelling of the same language is still a change of the setting.
    m_commands.fake.account_effects.clear();
    incoming.ui_locale = "de-AT";
    // "de-AT" resolves to "de", so the current locale does not move. The re-title still happens
    // because the decision compares the setting as written, not the locale it resolves to.
    ASSERT_TRUE(save_settings(app(), incoming).has_value());
    EXPECT_EQ(current_ui_locale(), "de");
    EXPECT_TRUE(tray_retitled());
}

TEST_F(SettingsCommands, APoisonedLocaleLockStillRetitles) {
    build_tray();
    Settings incoming = load_settings();
    incoming.ui_locale = "fr";
    poison_ui_locale_for_test();
    // The outcome is kept in a variable so that the poison is cleared before the first check; a
    // failing assertion can then not leave the lock poisoned for later tests.
    const bool saved = save_settings(app(), incoming).has_value();
    clear_ui_locale_poison_for_test();
    EXPECT_TRUE(saved);
    // The locale could not be switched, yet the save succeeds and the tray is still re-titled, in
    // the language that stayed current.
    EXPECT_EQ(current_ui_locale(), "en");
    EXPECT_TRUE(tray_retitled());
}

TEST_F(SettingsCommands, RetentionNeverDeletesTheHistoryBeforeTheReply) {
    fs::create_directories(m_commands.app_data.app_dir());
    test::write_all(history_file(), R"([{"id":"a","at":1,"text":"x","written":true}])");
    Settings incoming = load_settings();
    incoming.history_retention = HistoryRetention::Never;
    ASSERT_TRUE(save_settings(app(), incoming).has_value());
    // Checked straight after the call returns, so the deletion has to be part of the save and not
    // of a later task.
    EXPECT_FALSE(fs::exists(history_file()));
}

TEST_F(SettingsCommands, FailuresAreLoggedAndReadAsCouldNotSave) {
    fs::create_directories(m_commands.app_data.app_dir());
    {
        // settings.json cannot be replaced: nothing else happens.
        test::block_state_file(settings_file());
        Settings incoming = load_settings();
        incoming.ui_locale = "ja";
        // Capture starts after the load, so that lines from reading the blocked file are not
        // counted with those of the save.
        test::LogCapture log;
        auto saved = save_settings(app(), incoming);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), "Could not save.");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].starts_with("settings.save_failed: write settings: ")) << log.lines()[0];
        // The record asked for Japanese. English still being current shows that the language is
        // applied after the write, not before it.
        EXPECT_EQ(current_ui_locale(), "en");
        // Clears the way for the second half, including the file that an unreadable settings.json
        // may have been moved to.
        fs::remove_all(settings_file());
        fs::remove_all(m_commands.app_data.app_dir() / "settings.json.unreadable");
    }
    {
        // The history cannot be cleared: the settings stay written.
        fs::create_directory(history_file());
        // A directory with something inside it cannot be removed as a plain file, which makes
        // clearing the history fail.
        test::write_all(history_file() / "inside", "x");
        Settings incoming = load_settings();
        incoming.history_retention = HistoryRetention::Never;
        test::LogCapture log;
        auto saved = save_settings(app(), incoming);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), "Could not save.");
        // The save reports an error, but the new retention is already on disk and is not rolled
        // back.
        EXPECT_EQ(load_settings().history_retention, HistoryRetention::Never);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].starts_with("settings.save_failed: clear history: ")) << log.lines()[0];
    }
}

TEST_F(SettingsCommands, AnOutputLanguageIsChosenOrRefusedWithATranslatedText) {
    ASSERT_TRUE(choose_output_language(app(), "de-DE").has_value());
    EXPECT_EQ(load_settings().target_language, "de-DE");

    test::LogCapture log;
    auto refused = choose_output_language(app(), "xx-XX");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "This target language is unavailable");
    // A refused language is a normal answer and is not logged. The same capture runs on below, so
    // the single line counted there belongs to the failed write.
    EXPECT_TRUE(log.lines().empty());

    // A failed write reads as the save failure; its cause (which names a path) is logged.
    test::block_state_file(settings_file());
    // A supported language this time, so the call gets past the language check and fails at the
    // write.
    auto unsaved = choose_output_language(app(), "fr-FR");
    ASSERT_FALSE(unsaved.has_value());
    EXPECT_EQ(unsaved.error(), "Could not save.");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("settings.save_failed: write settings: ")) << log.lines()[0];
}

TEST_F(SettingsCommands, ThePickerNeedsTheSettingsWindowAndReplacesTheLastOne) {
    // No settings window is open yet. The call is answered with a rejection instead of being left
    // hanging.
    test::Reply refused = m_commands.call("settings", "open_language_picker");
    ASSERT_TRUE(refused.answered);
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.value, "This target language is unavailable");

    Settings settings = load_settings();
    settings.target_language = "de-DE";
    // The recent languages supply the rows after the fixed first one, so this makes German row 1.
    settings.recent_languages = {"de-DE"};
    ASSERT_TRUE(write_settings(settings).has_value());
    m_commands.fake.on_main([&] { show_settings_window(app(), std::nullopt); });

    test::Reply shown = m_commands.call("settings", "open_language_picker");
    ASSERT_TRUE(shown.resolved) << shown.value;
    EXPECT_EQ(shown.value, nullptr);
    // Holding this pointer keeps the first menu alive. A second menu can then not be created at
    // the same address, which would make the comparison further down meaningless.
    const std::shared_ptr<Menu> first = LANGUAGE_PICKER_MENU.copy();
    ASSERT_TRUE(first);
    const Json popup = m_commands.fake.tray.describe()["popup"];
    EXPECT_EQ(popup["window"], "settings");
    const Json& rows = popup["menu"];
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], "lang:source");
    EXPECT_EQ(rows[0]["text"], "As spoken (no translation)");
    // The check mark follows the target language: German is stored, so "as spoken" is unchecked
    // and row 1 is checked.
    EXPECT_EQ(rows[0]["checked"], false);
    EXPECT_EQ(rows[1]["id"], "lang:de-DE");
    EXPECT_EQ(rows[1]["checked"], true);
    for (const Json& row : rows) EXPECT_EQ(row["enabled"], true) << row;

    ASSERT_TRUE(m_commands.call("settings", "open_language_picker").resolved);
    EXPECT_NE(LANGUAGE_PICKER_MENU.copy(), first);

    // The user's choice arrives as a menu event, to the handler the tray installs.
    build_tray();
    ASSERT_TRUE(m_commands.fake.tray.click("lang:source").has_value());
    EXPECT_EQ(load_settings().target_language, "source");
}

// A picked row that cannot be saved: the HUD shows the translated save failure, never the
// writer's text.
TEST_F(SettingsCommands, APickedLanguageThatCannotBeSavedShowsTheSaveFailureOnTheHud) {
    build_tray();
    m_commands.fake.on_main([&] {
        // The HUD window has to exist beforehand, since the test looks up its visibility at the
        // end.
        ASSERT_TRUE(m_commands.fake.windows.create_window(hud_window_options()).has_value());
        show_settings_window(app(), std::nullopt);
    });
    ASSERT_TRUE(m_commands.call("settings", "open_language_picker").resolved);
    // Blocked after the picker is open, so that the write of the chosen language is what fails.
    test::block_state_file(settings_file());
    test::LogCapture log;
    // The click itself succeeds. A menu event has no reply to carry an error, so the failure must
    // be looked for in the round state.
    ASSERT_TRUE(m_commands.fake.tray.click("lang:de-DE").has_value());
    {
        auto state = m_commands.fake.round_state.lock();
        EXPECT_EQ(state->phase, Phase::Failed);
        EXPECT_EQ(state->detail, "Could not save.");
    }
    EXPECT_TRUE(m_commands.fake.windows.window("hud")->visible);
    const auto lines = log.lines();
    // Searches the lines instead of counting them, because showing the failure may log lines of
    // its own.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("settings.save_failed: write settings: ");
    })) << testing::PrintToString(lines);
}

TEST_F(SettingsCommands, ARefusedLanguageFromAMenuReadsUnavailableOnTheHud) {
    m_commands.fake.on_main([&] {
        ASSERT_TRUE(m_commands.fake.windows.create_window(hud_window_options()).has_value());
        // Calling the handler directly makes it possible to send an id without having a row for
        // it; what follows "lang:" is taken as the language.
        on_tray_menu_event(app(), "lang:xx-XX");
    });
    auto state = m_commands.fake.round_state.lock();
    EXPECT_EQ(state->phase, Phase::Failed);
    EXPECT_EQ(state->detail, "This target language is unavailable");
}

// Adds the registry key under which an unpackaged install registers itself. The locale reset is
// inherited from the base fixture.
class Autostart : public SettingsCommands {
protected:
    void SetUp() override { m_commands.registry.create_key(RegistryHive::CurrentUser, RUN_KEY_PATH); }
    AutostartServices& services() { return m_commands.services.autostart; }
    [[nodiscard]] bool run_value_present() {
        return m_commands.registry.value(RegistryHive::CurrentUser, RUN_KEY_PATH, RUN_VALUE_NAME).has_value();
    }
};

TEST_F(Autostart, OnWritesTheQuotedProgramAndStoresTheStateReadBack) {
    Settings stored = load_settings();
    // Starts from off, the opposite of the default, so that the true read back later must have
    // been stored by the call.
    stored.autostart = false;
    ASSERT_TRUE(write_settings(stored).has_value());

    auto on = set_autostart(services(), true);
    ASSERT_TRUE(on.has_value()) << on.error();
    EXPECT_TRUE(*on);
    auto value = m_commands.registry.value(RegistryHive::CurrentUser, RUN_KEY_PATH, RUN_VALUE_NAME);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->data, run_value_data(executable_path().value()));
    EXPECT_TRUE(load_settings().autostart);
    EXPECT_TRUE(autostart_state(services()));

    auto off = set_autostart(services(), false);
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(*off);
    EXPECT_FALSE(run_value_present());
    EXPECT_FALSE(load_settings().autostart);
    // Off again, with no value to delete.
    EXPECT_EQ(set_autostart(services(), false), (Result<bool, std::string>(false)));
}

TEST_F(Autostart, RefusalsAreTranslatedAndLeaveTheSettingsAlone) {
    ASSERT_TRUE(write_settings(settings_default()).has_value());
    // The bytes are compared once at the end, which covers the three refusals together.
    const std::string before = test::read_all(settings_file());
    {
        m_commands.registry.fail_open(RegistryHive::CurrentUser, RUN_KEY_PATH, 5);
        test::LogCapture log;
        auto refused = set_autostart(services(), false);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "The system did not accept the change.");
        EXPECT_TRUE(log.contains("general.system_refused: cannot open the Run key")) << testing::PrintToString(log.lines());
        // Lets the key open again, so the next cases do not fail for this reason.
        m_commands.registry.fail_open(RegistryHive::CurrentUser, RUN_KEY_PATH, REGISTRY_OK);
    }
    {
        // Packaged, and the user turned the program off in the system's startup settings.
        services().install = InstallKind::Packaged;
        // The user's own choice gets a text of its own that points to the system settings, unlike
        // the general refusal in the other two cases.
        m_commands.startup_tasks.state = static_cast<std::int32_t>(StartupTaskState::DisabledByUser);
        test::LogCapture log;
        auto refused = set_autostart(services(), true);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), t("general.autostart_off_in_settings"));
        EXPECT_TRUE(log.contains("general.autostart_off_in_settings: turned off in the system startup settings"))
            << testing::PrintToString(log.lines());
    }
    {
        // The system says yes but the state read back is not what was asked.
        m_commands.startup_tasks.state = static_cast<std::int32_t>(StartupTaskState::Disabled);
        // The enable request goes through but the task still reads as disabled. Success is judged
        // by the state read back, so this is a refusal.
        m_commands.startup_tasks.state_after_enable = static_cast<std::int32_t>(StartupTaskState::Disabled);
        test::LogCapture log;
        auto refused = set_autostart(services(), true);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "The system did not accept the change.");
        EXPECT_FALSE(log.lines().empty());
    }
    EXPECT_EQ(test::read_all(settings_file()), before);
}

TEST_F(Autostart, PackagedOnEnablesTheStartupTask) {
    services().install = InstallKind::Packaged;
    auto on = set_autostart(services(), true);
    ASSERT_TRUE(on.has_value()) << on.error();
    EXPECT_TRUE(*on);
    EXPECT_EQ(m_commands.startup_tasks.enable_requests.load(), 1);
    // A packaged install goes through the startup task and leaves the Run key without a value.
    EXPECT_FALSE(run_value_present());
    EXPECT_TRUE(load_settings().autostart);
}

TEST_F(Autostart, ASettingsWriteThatFailsAfterTheChangeIsRefused) {
    test::block_state_file(settings_file());
    test::LogCapture log;
    // The registry is changed before the settings are written, so this failure comes after the
    // system has already accepted.
    auto refused = set_autostart(services(), true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Could not save.");
    EXPECT_TRUE(run_value_present());  // the system change stays
}

}  // namespace
}  // namespace qf
