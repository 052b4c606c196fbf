/*
 * Exercises the commands the user interface calls: merging text catalogs, building the locale
 * bundle, opening keyboard help, sizing the sign-in window, signing out and exporting diagnostics.
 * The fixtures build on each other: the first supplies a scoped app data folder and a known
 * locale, the next adds a fake app, and the last adds fake autostart services and fixed session
 * variables. Failures are injected through the fakes or the environment, then checked by the
 * returned error, the captured log and what is left in storage. Locale, environment and working
 * directory belong to the whole process, so a test that changes one has to put it back.
 */
#include "commands/interface_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "account/session_store.hpp"
#include "platform/fake/registry.hpp"
#include "platform/fake/startup_task.hpp"
#include "state/i18n.hpp"
#include "state/settings.hpp"
#include "state/windows.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// "a.two" is in both catalogs and takes the overlay's text, while keys found in one catalog only
// pass through. A null pointer counts as an absent catalog, and two nulls give an empty object
// rather than a JSON null.
TEST(UiStrings, TheLocalesTextsOverlayTheBaseCatalog) {
    const UiCatalog base = {{"a.one", "base one"}, {"a.two", "base two"}};
    const UiCatalog overlay = {{"a.two", "own two"}, {"a.three", "own three"}};
    EXPECT_EQ(ui_strings(&base, &overlay), (Json{{"a.one", "base one"}, {"a.two", "own two"}, {"a.three", "own three"}}));
    EXPECT_EQ(ui_strings(&base, nullptr), (Json{{"a.one", "base one"}, {"a.two", "base two"}}));
    EXPECT_EQ(ui_strings(nullptr, &overlay), (Json{{"a.two", "own two"}, {"a.three", "own three"}}));
    EXPECT_EQ(ui_strings(nullptr, nullptr), Json::object());
}

class InterfaceCommands : public ::testing::Test {
protected:
    // The locale outlives a test, so it is set both before and after; otherwise a test that
    // switches to "ja" would change the texts seen by the next one.
    void SetUp() override { set_ui_locale("en"); }
    void TearDown() override { set_ui_locale("en"); }

    test::ScopedAppData m_app_data;
};

TEST_F(InterfaceCommands, UiBundleOfALocale) {
    // No settings have been saved yet, so "setting" is "system" although the active locale is
    // "en": the saved choice and the active locale are reported separately.
    Json bundle = ui_bundle();
    EXPECT_EQ(bundle["locale"], "en");
    EXPECT_EQ(bundle["setting"], "system");
    EXPECT_EQ(bundle["system"], "system");
    const Json languages = bundle["languages"];
    ASSERT_EQ(languages.size(), 14u);
    // The order of the list is part of the contract: entry i must carry the tag at index i of
    // SUPPORTED_UI_LOCALES.
    for (std::size_t i = 0; i < languages.size(); ++i) EXPECT_EQ(languages[i]["tag"], SUPPORTED_UI_LOCALES[i]);
    EXPECT_EQ(languages[0], (Json{{"tag", "zh-CN"}, {"name", "简体中文"}}));
    EXPECT_EQ(languages[6], (Json{{"tag", "id"}, {"name", "Bahasa Indonesia"}}));
    EXPECT_EQ(languages[13], (Json{{"tag", "vi"}, {"name", "Tiếng Việt"}}));
    // Every key of the catalogs, in English.
    const Json& strings = bundle["strings"];
    // The count comes from the zh-CN catalog while the loop below walks the English one, so a key
    // missing from English would still have to be in the bundle.
    ASSERT_EQ(strings.size(), ui_catalog("zh-CN")->size());
    for (const auto& [key, text] : *ui_catalog("en")) EXPECT_EQ(strings[key], text) << key;
    EXPECT_EQ(strings["hotkey.failed"], "Could not change shortcut.");

    Settings settings = settings_default();
    settings.ui_locale = "ja";
    ASSERT_TRUE(write_settings(settings).has_value());
    set_ui_locale("ja");
    bundle = ui_bundle();
    EXPECT_EQ(bundle["locale"], "ja");
    EXPECT_EQ(bundle["setting"], "ja");
    EXPECT_EQ(bundle["strings"]["hotkey.failed"], lookup_translation("ja", "hotkey.failed"));
}

TEST_F(InterfaceCommands, RouteInfo) {
    EXPECT_EQ(route_info(),
              (Json{{"route", "native"}, {"releaseEdge", true}, {"platform", "windows"}, {"updaterConfigured", false}}));
}

TEST(KeyboardHelp, TheSupportSitesKeyboardPage) {
    // The caller passes a bare host; the scheme, page and fragment are added to it.
    EXPECT_EQ(keyboard_help_url("support.example"), "https://support.example/support.html#linux-keyboard");
}

class AppCommands : public InterfaceCommands {
protected:
    App& app() { return m_fake.app; }
    // Base class members are built first and destroyed last, so the scoped app data folder exists
    // for the fake app's whole life.
    test::FakeApp m_fake;
};

TEST_F(AppCommands, KeyboardHelpOpensInTheBrowserAndAFailureIsOnlyLogged) {
    open_keyboard_help(app());
    ASSERT_EQ(m_fake.url_opener.opened().size(), 1u);
    EXPECT_TRUE(m_fake.url_opener.opened()[0].ends_with("/support.html#linux-keyboard"));

    m_fake.url_opener.fail_with("no browser");
    test::LogCapture log;
    open_keyboard_help(app());
    // The capture starts after the successful call, so this one line belongs to the failed open: a
    // fixed prefix followed by the opener's own error.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"open keyboard help: no browser"});
}

TEST_F(AppCommands, FitSigninWindowAcceptsOnlyPlausibleHeights) {
    // The work area is 40 pixels shorter than the screen, which tells the two apart: centring a
    // 400 pixel high window on the full height would give y = 340, not the expected 320.
    const Monitor monitor{"screen", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 2.0};
    m_fake.windows.set_monitors({monitor}, monitor);
    m_fake.on_main([&] { show_signin_window(app()); });
    const auto before = m_fake.windows.window("signin").value();

    // 199.5 and 900.5 probe just outside the limits. NaN needs its own row because every ordered
    // comparison with it is false, so a test of the form "too small or too large" would let it
    // through.
    const struct {
        double height;
        const char* logged;
    } refused[] = {
        {199.5, "sign-in window: ignoring implausible height 199.5"},
        {900.5, "sign-in window: ignoring implausible height 900.5"},
        {-1, "sign-in window: ignoring implausible height -1"},
        {std::numeric_limits<double>::quiet_NaN(), "sign-in window: ignoring implausible height nan"},
        {std::numeric_limits<double>::infinity(), "sign-in window: ignoring implausible height inf"},
    };
    for (const auto& c : refused) {
        test::LogCapture log;
        m_fake.on_main([&] { fit_signin_window(app(), c.height); });
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged});
    }
    const auto untouched = m_fake.windows.window("signin").value();
    EXPECT_EQ(untouched.options.inner_size, before.options.inner_size);
    EXPECT_EQ(untouched.position, before.position);

    // 200 is accepted where 199.5 was not. The size is in logical units and the position in
    // physical pixels, so the scale must be applied before centring.
    m_fake.on_main([&] { fit_signin_window(app(), 200); });
    const auto fitted = m_fake.windows.window("signin").value();
    EXPECT_EQ(fitted.options.inner_size, (LogicalSize{400, 200}));
    // Centred in the work area at scale 2: (1920 - 800) / 2, (1040 - 400) / 2.
    EXPECT_EQ(fitted.position, (PhysicalPosition{560, 320}));

    // No window: nothing happens, nothing is logged.
    m_fake.on_main([&] { ASSERT_TRUE(m_fake.windows.close("signin").has_value()); });
    // 480 lies well inside the plausible range, so a message about the height cannot be what the
    // empty log is ruling out.
    test::LogCapture log;
    m_fake.on_main([&] { fit_signin_window(app(), 480); });
    EXPECT_FALSE(m_fake.windows.window_exists("signin"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(AppCommands, SignOutThatCannotDeleteTheSessionIsRefusedWithATranslatedText) {
    // The expiry is an hour ahead, so the session still counts as valid when it is loaded after
    // the refused sign-out.
    const Session session{"token", "client", static_cast<std::int64_t>(unix_now_secs()) + 3600, "a@example.com", "u"};
    ASSERT_TRUE(store_session(m_fake.credentials, session).has_value());
    m_fake.credentials.fail_removes("the keyring is locked");
    auto refused = sign_out(app());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), t("error.signout_credential_store"));
    // A failed removal must leave the stored session usable, so the user stays signed in and can
    // try again.
    EXPECT_TRUE(load_valid_session(m_fake.credentials).has_value());

    // Passing nullopt lifts the injected failure, and the same call then succeeds.
    m_fake.credentials.fail_removes(std::nullopt);
    EXPECT_TRUE(sign_out(app()).has_value());
    EXPECT_FALSE(load_session(m_fake.credentials).has_value());
}

class ExportDiagnostics : public AppCommands {
protected:
    [[nodiscard]] Result<std::string, std::string> export_now() {
        return export_diagnostics(app(), AutostartServices{InstallKind::Plain, m_registry, m_startup_tasks});
    }
    FakeRegistry m_registry;
    FakeStartupTaskApi m_startup_tasks;
    // Both variables are copied into the exported record; fixing them keeps the expected text
    // independent of the machine running the test.
    test::ScopedEnv m_session_type{"XDG_SESSION_TYPE", "x11"};
    test::ScopedEnv m_desktop{"XDG_CURRENT_DESKTOP", "TEST"};
};

TEST_F(ExportDiagnostics, WritesThePrettyRecordAndAnswersWithItsPath) {
    Settings settings = settings_default();
    settings.target_language = "de-DE";
    ASSERT_TRUE(write_settings(settings).has_value());
    // The single entry here yields "history_count": 1; the exact comparison below also shows that
    // its text does not get into the record.
    test::write_all(m_app_data.app_dir() / "history.json", R"([{"id":"a","at":1,"text":"x","written":true}])");

    auto path = export_now();
    ASSERT_TRUE(path.has_value()) << path.error();
    const fs::path file = m_app_data.app_dir() / "diagnostics.json";
    EXPECT_EQ(*path, file.string());
    // Comparing the whole text pins key order, two-space indentation, the null for an unknown
    // server limit and the absence of a final newline. A new field in the record has to be added
    // here too.
    EXPECT_EQ(test::read_all(file),
              "{\n"
              "  \"app_version\": \"1.0.4\",\n"
              "  \"platform\": \"windows\",\n"
              "  \"hotkey_route\": \"native\",\n"
              "  \"session_type\": \"x11\",\n"
              "  \"desktop\": \"TEST\",\n"
              "  \"hotkey\": \"Ctrl+Alt+Space\",\n"
              "  \"target_language\": \"de-DE\",\n"
              "  \"server_max_input_seconds\": null,\n"
              "  \"commit_ime\": true,\n"
              "  \"history_retention\": \"Days7\",\n"
              "  \"history_count\": 1,\n"
              "  \"autostart\": false,\n"
              "  \"signed_in\": false,\n"
              "  \"updater_configured\": false,\n"
              "  \"accessibility_trusted\": true\n"
              "}");

    // Again: the file is replaced whole and the path is the same; no temporary file stays.
    settings.target_language = "source";
    ASSERT_TRUE(write_settings(settings).has_value());
    EXPECT_EQ(export_now(), (Result<std::string, std::string>(file.string())));
    EXPECT_NE(test::read_all(file).find("\"target_language\": \"source\""), std::string::npos);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_app_data.app_dir())) names.push_back(entry.path().filename());
    // Directory iteration has no specified order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"diagnostics.json", "history.json", "settings.json"}));
}

TEST_F(ExportDiagnostics, WithoutAnAbsoluteAppDataRootNothingIsWritten) {
    test::TempDir work;
    const fs::path cwd = fs::current_path();
    // If a relative root were accepted, the files would land under the working directory. Moving
    // into an empty folder first makes such a write visible to the is_empty check at the end.
    fs::current_path(work.path());
    test::ScopedEnv app_data("APPDATA", "relative");
    test::ScopedEnv config("XDG_CONFIG_HOME", "");
    test::ScopedEnv home("HOME", std::nullopt);
    test::LogCapture log;
    auto refused = export_now();
    // Restored before the assertions, because a failing ASSERT leaves the test at once and later
    // tests would then run inside a deleted folder.
    fs::current_path(cwd);
    ASSERT_FALSE(refused.has_value());
    // The caller gets only the general text; the cause goes to the log.
    EXPECT_EQ(refused.error(), "Export failed.");
    EXPECT_TRUE(log.contains("general.export_failed: cannot locate a config directory"));
    EXPECT_TRUE(fs::is_empty(work.path()));
}

TEST_F(ExportDiagnostics, AFolderThatCannotBeMadeIsRefused) {
    test::TempDir root;
    // A regular file as the parent makes creating the folder fail whatever rights the test runs
    // with.
    test::write_all(root.path() / "file", "x");
    test::ScopedEnv app_data("APPDATA", (root.path() / "file").string());  // a folder below a file
    test::LogCapture log;
    auto refused = export_now();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Export failed.");
    // Must stop the test when nothing was logged, since back() on an empty vector is undefined
    // behaviour.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_TRUE(log.lines().back().starts_with("general.export_failed: ")) << log.lines().back();
}

}  // namespace
}  // namespace qf
