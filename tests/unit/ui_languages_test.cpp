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
    const Case cases[] = {
        {"nothing set", {}, {}, {}, {}, {}},
        {"LANG alone", {}, {}, {}, "fr_CA.UTF-8", {"fr-CA"}},
        {"every source, in order", "pt_BR:de", "it_IT.UTF-8", "ja_JP", "en_US.UTF-8",
         {"pt-BR", "de", "it-IT", "ja-JP", "en-US"}},
        {"empty LANGUAGE entries are skipped", "::sv_SE:", {}, {}, "en_GB", {"sv-SE", "en-GB"}},
        {"C and POSIX name no language", "C", "C.UTF-8", "POSIX", "ko_KR.eucKR", {"ko-KR"}},
        {"modifier and codeset are dropped", {}, "sr_RS.UTF-8@latin", {}, {}, {"sr-RS"}},
        {"ill-formed bytes are skipped", "\xFF\xFE", {}, {}, "th_TH", {"th-TH"}},
    };
    for (const auto& c : cases) {
        test::ScopedEnv language("LANGUAGE", c.language);
        test::ScopedEnv lc_all("LC_ALL", c.lc_all);
        test::ScopedEnv lc_messages("LC_MESSAGES", c.lc_messages);
        test::ScopedEnv lang("LANG", c.lang);
        auto got = system_ui_languages().preferred_ui_languages();
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

TEST(SystemUiLanguages, SystemSettingFollowsTheEnvironment) {
    test::ScopedEnv language("LANGUAGE", std::nullopt);
    test::ScopedEnv lc_all("LC_ALL", std::nullopt);
    test::ScopedEnv lc_messages("LC_MESSAGES", "fr_CA.UTF-8");
    test::ScopedEnv lang("LANG", "en_US.UTF-8");
    EXPECT_EQ(resolve_ui_locale("system", system_ui_languages()), "fr");
}

}  // namespace
}  // namespace qf
