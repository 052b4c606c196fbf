/*
 * Checks how the locale variables of the environment become a list of preferred interface
 * languages, and which interface locale the "system" setting then picks from it. Both tests are
 * tables: for each case the four variables are put in place, system_ui_languages is asked, and the
 * variables go out of scope before the next case. The first test looks at the list itself, the
 * second hands the same source to resolve_ui_locale.
 */
#include "platform/ui_languages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "state/i18n.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

TEST(SystemUiLanguages, EnvironmentInPriorityOrder) {
    using Value = std::optional<std::string>;
    struct Case {
        const char* name;
        Value language, lc_all, lc_messages, lang;
        std::vector<std::string> expected;
    };
    // In the value columns {} is a variable that is not set and "" one that is set but empty. The
    // lists follow the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and repeats stay in: C, C.UTF-8
    // and POSIX give "en" three times.
    const Case cases[] = {
        {"nothing set: the C locale", {}, {}, {}, {}, {"en"}},
        {"empty values: the C locale", "", "", "", "", {"en"}},
        {"LANG alone", {}, {}, {}, "fr_CA.UTF-8", {"fr-CA"}},
        {"every source, in order", "pt_BR:de", "it_IT.UTF-8", "ja_JP", "en_US.UTF-8",
         {"pt-BR", "de", "it-IT", "ja-JP", "en-US"}},
        {"empty LANGUAGE entries are skipped", "::sv_SE:", {}, {}, "en_GB", {"sv-SE", "en-GB"}},
        {"C and POSIX are English where they stand", "C", "C.UTF-8", "POSIX", "ko_KR.eucKR",
         {"en", "en", "en", "ko-KR"}},
        {"LANGUAGE alone comes before the C locale", "fr", {}, {}, {}, {"fr", "en"}},
        {"modifier and codeset are dropped", {}, "sr_RS.UTF-8@latin", {}, {}, {"sr-RS"}},
        {"ill-formed bytes are skipped", "\xFF\xFE", {}, {}, "th_TH", {"th-TH"}},
    };
    for (const auto& c : cases) {
        // All four are fixed in every case, so a locale set on the machine that runs the test
        // cannot slip into the list.
        test::ScopedEnv language("LANGUAGE", c.language);
        test::ScopedEnv lc_all("LC_ALL", c.lc_all);
        test::ScopedEnv lc_messages("LC_MESSAGES", c.lc_messages);
        test::ScopedEnv lang("LANG", c.lang);
        auto got = system_ui_languages().preferred_ui_languages();
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

// The interface language that "system" gives: the C and POSIX locales, as minimal and
// container setups have them, give English; a real locale or a LANGUAGE list still wins, and
// a language without a catalog still falls back to the default.
TEST(SystemUiLanguages, SystemSettingFollowsTheEnvironment) {
    using Value = std::optional<std::string>;
    struct Case {
        Value language, lc_all, lc_messages, lang;
        std::string_view expected;
    };
    // The earlier source wins: LC_ALL=C.UTF-8 gives English although LANG names German, and "fr"
    // in LANGUAGE comes before the English of LANG=C.UTF-8.
    const Case cases[] = {
        {{}, {}, {}, {}, "en"},
        {{}, {}, {}, "C.UTF-8", "en"},
        {{}, {}, {}, "C", "en"},
        {{}, "POSIX", {}, {}, "en"},
        {{}, {}, {}, "", "en"},
        {"fr", {}, {}, "C.UTF-8", "fr"},
        {"fr", {}, {}, {}, "fr"},
        {{}, {}, {}, "de_DE.UTF-8", "de"},
        {{}, {}, "fr_CA.UTF-8", "en_US.UTF-8", "fr"},
        {{}, {}, "ja_JP.UTF-8", "C.UTF-8", "ja"},
        {{}, "C.UTF-8", {}, "de_DE.UTF-8", "en"},
        {{}, {}, {}, "nb_NO.UTF-8", DEFAULT_UI_LOCALE},
    };
    for (const auto& c : cases) {
        test::ScopedEnv language("LANGUAGE", c.language);
        test::ScopedEnv lc_all("LC_ALL", c.lc_all);
        test::ScopedEnv lc_messages("LC_MESSAGES", c.lc_messages);
        test::ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(resolve_ui_locale("system", system_ui_languages()), c.expected)
            << "LANGUAGE=" << c.language.value_or("(unset)") << " LC_ALL=" << c.lc_all.value_or("(unset)")
            << " LC_MESSAGES=" << c.lc_messages.value_or("(unset)") << " LANG=" << c.lang.value_or("(unset)");
    }
}

}  // namespace
}  // namespace qf
