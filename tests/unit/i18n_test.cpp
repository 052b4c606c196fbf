/*
 * Exercises the path from a stored or system language name to a displayed text: a tag is
 * normalised to a supported code, the setting is resolved against the system's language list, and
 * a key is looked up in that locale's catalog and its placeholders filled. The first tests call
 * these steps as plain functions with their inputs passed in. The fixture tests at the end go
 * through the process-wide current locale, so they share state and rely on set-up and tear-down to
 * return it to English. Simplified Chinese is the answer when a tag, list or catalog yields none.
 */
#include "state/i18n.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "state/log.hpp"
#include "state/settings.hpp"
#include "base/build_config.hpp"
#include "base/crypto.hpp"
#include "platform/fake/ui_languages.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

TEST(NormalizeLocaleTag, Table) {
    struct Case {
        std::string tag;
        std::string_view expected;
    };
    // For zh the second subtag decides: Hant, TW, HK and MO give zh-TW, the other endings listed
    // give zh-CN. Other languages lose their region, and an unsupported language gives zh-CN
    // rather than an error.
    const Case cases[] = {
        {"en_US", "en"},
        {"en-GB", "en"},
        {" pt-BR ", "pt"},
        {"zh-cn", "zh-CN"},
        {"ZH_tw", "zh-TW"},
        {"ja-JP", "ja"},
        {"EN", "en"},
        {"zh", "zh-CN"},
        {"zh-Hant", "zh-TW"},
        {"zh-HK", "zh-TW"},
        {"zh_HK", "zh-TW"},
        {"zh-MO", "zh-TW"},
        {"zh-Hant-CN", "zh-TW"},  // only the second subtag counts
        {"zh-Hans-TW", "zh-CN"},
        {"zh-Hans", "zh-CN"},
        {"zh-SG", "zh-CN"},
        {"zh-", "zh-CN"},
        {"zh--TW", "zh-CN"},  // empty second subtag
        {"in", "id"},
        {"in-ID", "id"},
        {"id-ID", "id"},
        {"nb-NO", "zh-CN"},
        {"yue", "zh-CN"},
        {"yue-HK", "zh-CN"},
        {"", "zh-CN"},
        {"   ", "zh-CN"},
        {"-en", "zh-CN"},
        {"english", "zh-CN"},
        {"vi_VN", "vi"},
        {"\xC2\xA0" "de-AT\xE3\x80\x80", "de"},  // Unicode white space around it
        {"\xFF" "en", "zh-CN"},                   // an ill-formed byte is no letter
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_locale_tag(c.tag), c.expected) << '"' << c.tag << '"';
}

TEST(NormalizeLocaleTag, ReturnsCodesSpelledAsTheTable) {
    for (std::string_view code : SUPPORTED_UI_LOCALES) {
        std::string lowered(code);
        // The cast matters because tolower is undefined for a negative char.
        for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(normalize_locale_tag(lowered), code);
        // Compares addresses, not characters: both spellings must yield the same storage, so the
        // returned view cannot point into the local string passed in.
        EXPECT_EQ(normalize_locale_tag(code).data(), normalize_locale_tag(lowered).data());
    }
}

TEST(ResolveUiLocale, Table) {
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        const char* name;
        std::string setting;
        // nullopt is a list that could not be read, as opposed to one that was read and is empty.
        List languages;
        std::string_view expected;
        // How often the system list is read: once for exactly "system", not at all for another
        // setting.
        int expected_queries;
    };
    // The first non-empty name decides alone. With nb-NO before en-US the search stops at nb-NO,
    // which is unsupported, so the result is zh-CN and English is not tried.
    const Case cases[] = {
        {"system takes the first listed", "system", List{{"fr-CA", "en-US"}}, "fr", 1},
        {"empty names are skipped", "system", List{{"", "ko-KR"}}, "ko", 1},
        {"unreadable list", "system", std::nullopt, "zh-CN", 1},
        {"empty list", "system", List{std::vector<std::string>{}}, "zh-CN", 1},
        {"only empty names", "system", List{{""}}, "zh-CN", 1},
        {"first unsupported wins over a later supported", "system", List{{"nb-NO", "en-US"}}, "zh-CN", 1},
        {"capitalised is a tag, not system", "System", List{{"fr-CA"}}, "zh-CN", 0},
        {"blank before system", " system", List{{"fr-CA"}}, "zh-CN", 0},
        {"a code", "ja", List{{"fr-CA"}}, "ja", 0},
        {"a tag", "pt_BR", List{{"fr-CA"}}, "pt", 0},
    };
    for (const auto& c : cases) {
        FakeUiLanguages languages(c.languages);
        EXPECT_EQ(resolve_ui_locale(c.setting, languages), c.expected) << c.name;
        EXPECT_EQ(languages.queries.load(), c.expected_queries) << c.name;
    }
}

TEST(UiCatalogBuild, FaultsNameTheLocale) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected_start;
    };
    const Case cases[] = {
        {"not JSON", "{\"a\": ", "locale de is not valid JSON: "},
        {"trailing text", "{\"a\": \"x\"} y", "locale de is not valid JSON: "},
        {"not an object", "[\"a\"]", "locale de is not valid JSON: the document is not an object"},
        {"value not a string", "{\"a\": \"x\", \"b\": 1}", "locale de is not valid JSON: the value of \"b\" is not a string"},
        {"duplicate key", "{\"a\": \"x\", \"a\": \"y\"}", "locale de is not valid JSON: "},
    };
    for (const auto& c : cases) {
        // A valid row comes first, so the error has to name the row that failed and not simply the
        // first one.
        const UiCatalogRow rows[] = {{"en", "{\"a\": \"x\"}"}, {"de", c.text}};
        auto built = build_ui_catalogs_from(rows, "host.example");
        ASSERT_FALSE(built.has_value()) << c.name;
        EXPECT_TRUE(built.error().starts_with(c.expected_start)) << c.name << ": " << built.error();
    }
}

TEST(UiCatalogBuild, TrailingWhiteSpaceIsAllowedAndTheSupportHostIsFilledIn) {
    // Two tokens in one value show that the replacement does not stop after the first, and "b"
    // shows that an empty text is kept as an entry.
    const UiCatalogRow rows[] = {
        {"en", "{\"a\": \"at %SUPPORT_HOST%/x, %SUPPORT_HOST%\", \"b\": \"\"}\n \n"},
    };
    auto built = build_ui_catalogs_from(rows, "help.example");
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->at("en").at("a"), "at help.example/x, help.example");
    EXPECT_EQ(built->at("en").at("b"), "");
}

TEST(UiCatalogBuild, EmbeddedCatalogsAllParse) {
    auto rows = embedded_ui_catalog_rows();
    // Checked before the loop, which indexes the locale table by row number and would run past its
    // end if there were more rows.
    ASSERT_EQ(rows.size(), SUPPORTED_UI_LOCALES.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].locale, SUPPORTED_UI_LOCALES[i]);
    auto built = build_ui_catalogs_from(rows, build::SUPPORT_HOST);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->size(), rows.size());
    for (const auto& [locale, catalog] : *built) {
        // A key added to one catalog alone breaks this, so a new text goes into every locale
        // together with a new number here.
        EXPECT_EQ(catalog.size(), 227u) << locale;
        const std::string& body = catalog.at("hotkey.no_access_body");
        EXPECT_TRUE(body.ends_with(std::string(build::SUPPORT_HOST) + "/support.html#linux-keyboard")) << locale;
        EXPECT_EQ(body.find(SUPPORT_HOST_TOKEN), std::string::npos) << locale;
    }
}

TEST(LookupTranslation, FallsBackToSimplifiedChineseThenTheKey) {
    // A key missing from the chosen catalog is looked for in zh-CN, and one missing there too
    // comes back as itself.
    EXPECT_EQ(lookup_translation("en", "hud.ready"), "Ready");
    EXPECT_EQ(lookup_translation("zh-CN", "hud.ready"), "就绪");
    EXPECT_EQ(lookup_translation("xx", "hud.ready"), "就绪");
    EXPECT_EQ(lookup_translation("", "language.unavailable"), "该目标语言不可用");
    EXPECT_EQ(lookup_translation("en", "no.such_key"), "no.such_key");
    EXPECT_EQ(lookup_translation("EN", "hud.ready"), "就绪");  // codes are exact
    // Unlike the lookup, ui_catalog does not fall back: an unknown code gives null, which a caller
    // has to test before using the result.
    EXPECT_EQ(ui_catalog("xx"), nullptr);
    ASSERT_NE(ui_catalog("en"), nullptr);
    EXPECT_EQ(ui_catalog("en")->at("tray.quota_value"), "Credits  {remaining} / {total}");
}

TEST(FillPlaceholder, Table) {
    struct Case {
        std::string text;
        std::string name;
        std::string value;
        std::string expected;
    };
    // Matching is case-sensitive and goes over the original text once. In {{a}} the inner {a}
    // becomes b and the outer braces stay, giving {b}.
    const Case cases[] = {
        {"Hold {hotkey} to talk", "hotkey", "Ctrl+Alt+Space", "Hold Ctrl+Alt+Space to talk"},
        {"{hotkey} and {hotkey}", "hotkey", "F2", "F2 and F2"},
        {"Press {hotkey}", "hotkey", "{hotkey}", "Press {hotkey}"},  // never scanned again
        {"Press {hotkey}{hotkey}", "hotkey", "{hot", "Press {hot{hot"},
        {"Press {hotkey}", "key", "x", "Press {hotkey}"},
        {"Press {Hotkey}", "hotkey", "x", "Press {Hotkey}"},
        {"a {} b {}", "", "x", "a x b x"},
        {"{{a}}", "a", "b", "{b}"},
        {"no placeholder", "a", "b", "no placeholder"},
        {"{a}", "a", "", ""},
        {"", "a", "b", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fill_placeholder(c.text, c.name, c.value), c.expected) << c.text;
}

// Tests of the process's current locale: they leave it at "en" and unpoisoned.
class CurrentUiLocale : public ::testing::Test {
protected:
    void SetUp() override {
        install_ui_languages(languages());
        languages().set(std::vector<std::string>{"en-US"});
        set_ui_locale("en");
    }
    void TearDown() override {
        // The poison goes first, because a poisoned lock ignores set_ui_locale and the test's
        // locale would stay.
        clear_ui_locale_poison_for_test();
        set_ui_locale("en");
    }
    // Static because it stays installed after a fixture is destroyed; SetUp resets its list for
    // each test.
    static FakeUiLanguages& languages() {
        static FakeUiLanguages fake;
        return fake;
    }
    test::ScopedAppData m_app_data;
};

TEST_F(CurrentUiLocale, InitialLocaleComesFromTheStoredSetting) {
    languages().set(std::vector<std::string>{"fr-CA", "en-US"});
    EXPECT_EQ(init_ui_locale(), "fr");  // no settings.json: "system"
    struct Case {
        std::string setting;
        std::string expected;
    };
    const Case cases[] = {{"ja", "ja"}, {"system", "fr"}, {"System", "zh-CN"}, {"zh-hk", "zh-TW"}};
    for (const auto& c : cases) {
        Settings settings;
        settings.ui_locale = c.setting;
        ASSERT_TRUE(write_settings(settings).has_value());
        EXPECT_EQ(init_ui_locale(), c.expected) << c.setting;
    }
    // The last stored setting gave zh-TW, so "fr" shows that an unreadable file counts as "system"
    // and that no earlier value is kept.
    test::write_all(m_app_data.app_dir() / "settings.json", "{ not json");
    EXPECT_EQ(init_ui_locale(), "fr");
}

TEST_F(CurrentUiLocale, TextsFollowTheLocale) {
    EXPECT_EQ(current_ui_locale(), "en");
    EXPECT_EQ(t("hud.ready"), "Ready");
    EXPECT_EQ(t_with("hotkey.taken_at_start", "key", "Ctrl+Alt+Space"),
              "Ctrl+Alt+Space is used by another app. Choose another talk key in Settings.");
    set_ui_locale("zh-HK");
    EXPECT_EQ(current_ui_locale(), "zh-TW");
    EXPECT_EQ(t("hud.ready"), "就緒");
    set_ui_locale("de_CH");
    EXPECT_EQ(current_ui_locale(), "de");
}

TEST_F(CurrentUiLocale, SystemIsResolvedOnceAndKept) {
    languages().set(std::vector<std::string>{"fr-CA", "en-US"});
    set_ui_locale("system");
    EXPECT_EQ(current_ui_locale(), "fr");
    // The list is read when the locale is set, not when it is asked for, so this change stays
    // unseen until "system" is set again.
    languages().set(std::vector<std::string>{"ja-JP"});
    EXPECT_EQ(current_ui_locale(), "fr");
    languages().set(std::nullopt);
    set_ui_locale("system");
    EXPECT_EQ(current_ui_locale(), "zh-CN");
}

TEST_F(CurrentUiLocale, PoisonedLockReadsAsSimplifiedChineseAndIgnoresChanges) {
    poison_ui_locale_for_test();
    EXPECT_EQ(current_ui_locale(), "zh-CN");
    EXPECT_EQ(t("hud.ready"), "就绪");
    // The change is dropped, not put off: once the poison is cleared the locale is still the "en"
    // of SetUp.
    set_ui_locale("ja");
    clear_ui_locale_poison_for_test();
    EXPECT_EQ(current_ui_locale(), "en");
}

TEST_F(CurrentUiLocale, SettingsSaveFailedLogsTheCauseAndAnswersTranslated) {
    // The random part keeps a line logged by another test from satisfying the search below.
    std::string marker = "disk full " + random_uuid_v4_hex().value();
    EXPECT_EQ(settings_save_failed(marker), "Could not save.");
    auto path = log_file_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_NE(test::read_all(*path).find("settings.save_failed: " + marker + "\n"), std::string::npos);
}

}  // namespace
}  // namespace qf
