/*
 * Checks the language data and the code that turns it into menu rows and a saved choice. The first
 * tests hold the embedded documents against each other: capabilities filtered by the unserved list
 * give the served variants, which the presentation entries and each locale's menu names must
 * match. The next ones feed small documents to the loader, the offer check, the matcher and the
 * menu builder to fix their order and error rules. The last follow a choice through its steps:
 * check the tag, save the settings, then retitle and notify, with no effect run if an earlier step
 * fails.
 */
#include "state/languages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "state/i18n.hpp"
#include "state/settings.hpp"
#include "platform/fake/window_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using Strings = std::vector<std::string>;

// Copies the elements out, so the result may outlive a temporary document. An element that is not
// a string makes get throw, which fails the calling test.
Strings strings_of(const OrderedJson& array) {
    Strings out;
    for (const auto& element : array) out.push_back(element.get<std::string>());
    return out;
}

// Keeps the document's row order, which the matching and menu tests depend on. A locale the
// document lacks gives an empty list, because operator[] adds a null member and a null has nothing
// to iterate; callers that index into the result therefore check its size first or compare it
// whole. EXPECT is used since ASSERT needs a function returning void.
LanguageNamePairs pairs_of(std::string_view locale) {
    auto names = parse_json_ordered(LANGUAGE_MENU_NAMES);
    EXPECT_TRUE(names.has_value());
    LanguageNamePairs pairs;
    for (const auto& pair : (*names)[std::string(locale)]) pairs.emplace_back(pair[0], pair[1]);
    return pairs;
}

// A tag not found gives a visible marker instead of an empty string, so the failed comparison says
// what went wrong.
std::string name_in(const LanguageNamePairs& pairs, std::string_view tag) {
    for (const auto& [t, name] : pairs)
        if (t == tag) return name;
    return "<missing>";
}

std::string name_in(std::string_view locale, std::string_view tag) {
    for (const auto& [t, name] : pairs_of(locale))
        if (t == tag) return name;
    return "<missing>";
}

// --- The embedded documents -------------------------------------------------------------

TEST(LanguageCatalogs, ServedVariantsJoinThePresentationDocument) {
    // The document is an ordered one, so the member names are compared in sequence and the joined
    // variants must come last.
    OrderedJson catalogs = load_language_catalogs();
    Strings members;
    for (const auto& [key, value] : catalogs.items()) members.push_back(key);
    EXPECT_EQ(members, (Strings{"schema_version", "note", "frequent", "entries", "translation_target_variants"}));
    EXPECT_EQ(catalogs["schema_version"], "language-presentation.v1");

    // The capability document lists 109 variants and its unserved list removes two: the base code
    // fo takes out fo-FO, and pa-Arab takes out itself. That leaves 107, and pa-IN stays although
    // it shares a base with pa-Arab.
    Strings served = strings_of(catalogs["translation_target_variants"]);
    EXPECT_EQ(served.size(), 107u);
    EXPECT_TRUE(std::is_sorted(served.begin(), served.end()));
    for (const char* gone : {"fo-FO", "pa-Arab"})
        EXPECT_EQ(std::count(served.begin(), served.end(), gone), 0) << gone;
    for (const char* kept : {"ar-EG", "pa-IN", "sr-Latn", "zh-TW"})
        EXPECT_EQ(std::count(served.begin(), served.end(), kept), 1) << kept;

    // An unserved language keeps its entry: fo-FO is gone from the variants but is still listed
    // here with translation false. The 112 entries are the 99 offered ones and the 13 that are
    // not.
    ASSERT_EQ(catalogs["entries"].size(), 112u);
    auto fo = std::find_if(catalogs["entries"].begin(), catalogs["entries"].end(),
                           [](const OrderedJson& e) { return e["tag"] == "fo-FO"; });
    ASSERT_NE(fo, catalogs["entries"].end());
    EXPECT_EQ((*fo)["translation"], false);
}

TEST(LanguageCatalogs, CapabilityListsAgree) {
    // This reads the capability document directly, before the unserved tags are taken out, hence
    // 109 variants here and 107 after loading.
    auto catalog = parse_json_ordered(LANGUAGE_CATALOG);
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    EXPECT_EQ((*catalog)["schema_version"], "language-catalog.v1");
    Strings dictation = strings_of((*catalog)["dictation"]);
    Strings targets = strings_of((*catalog)["translation_targets"]);
    Strings verified = strings_of((*catalog)["translation_sources_verified"]);
    Strings variants = strings_of((*catalog)["translation_target_variants"]);
    EXPECT_EQ(dictation.size(), 100u);
    EXPECT_EQ(verified.size(), 39u);
    EXPECT_EQ(variants.size(), 109u);
    for (const auto* list : {&dictation, &targets, &verified, &variants})
        EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));
    // Filtering keeps the order of dictation, so the two lists can be compared element by element
    // without sorting. A language added to dictation must therefore also become a translation
    // target or be named in the exception set.
    Strings expected_targets;
    const std::set<std::string> untranslated = {"az", "cy", "ka", "la", "mi", "nn", "ps", "tk", "tt", "uz", "yi"};
    for (const auto& code : dictation)
        if (!untranslated.contains(code)) expected_targets.push_back(code);
    EXPECT_EQ(targets, expected_targets);
    // binary_search gives a meaningful answer only on sorted input, which the loop above has
    // checked for targets.
    for (const auto& code : verified) EXPECT_TRUE(std::binary_search(targets.begin(), targets.end(), code)) << code;
    // The list mixes a base code, which covers its regional tags, with a full tag, which covers
    // just itself.
    EXPECT_EQ(strings_of((*catalog)["translation_unserved"]), (Strings{"fo", "pa-Arab"}));
    EXPECT_EQ((*catalog)["aliases"].size(), 9u);
    EXPECT_EQ((*catalog)["provenance"]["captured"], "2026-08-09");
}

TEST(LanguageCatalogs, PresentationEntriesFollowTheirRules) {
    auto presentation = parse_json_ordered(LANGUAGE_PRESENTATION);
    ASSERT_TRUE(presentation.has_value()) << presentation.error();
    const auto& entries = (*presentation)["entries"];
    Strings served = strings_of(load_language_catalogs()["translation_target_variants"]);
    const LanguageNamePairs zh_pairs = pairs_of("zh-CN");
    // These are the regional forms of the 11 untranslated codes in the test above, plus fo-FO,
    // whose base is unserved, and ga-IE. A change to one set usually needs the matching change in
    // the other.
    const std::set<std::string> not_offered = {"az-AZ", "fo-FO", "ka-GE", "ga-IE", "la-VA", "mi-NZ", "nn-NO",
                                               "ps-AF", "tk-TM", "tt-RU", "uz-UZ", "cy-GB", "yi-001"};

    std::set<std::string> tags, letters;
    // Starts as two empty strings, which sort before any entry that has an index, so the first
    // comparison needs no special case.
    std::pair<std::string, std::string> previous;
    int offered = 0;
    for (const auto& e : entries) {
        std::string tag = e["tag"];
        Strings members;
        for (const auto& [key, value] : e.items()) members.push_back(key);
        // Comparing names in sequence fixes both the set of fields and their order, so a field
        // that is missing, added or moved fails here.
        EXPECT_EQ(members, (Strings{"tag", "base", "name_zh", "badge", "index", "badge_image", "dictation",
                                    "translation"}))
            << tag;
        // The order check below catches a tag repeated under the same index, but one listed again
        // under a later index would still be in ascending order. The set catches that.
        EXPECT_TRUE(tags.insert(tag).second) << "repeated " << tag;
        std::pair<std::string, std::string> order{e["index"], tag};
        EXPECT_LT(previous, order) << tag;
        previous = order;
        letters.insert(e["index"].get<std::string>());

        // Two entries carry a base other than the first part of their tag: fil-PH uses tl and
        // nb-NO uses no. The others take it from the tag.
        std::string base = tag == "fil-PH" ? "tl" : tag == "nb-NO" ? "no" : std::string(primary_subtag(tag));
        EXPECT_EQ(e["base"], base) << tag;
        EXPECT_EQ(e["dictation"], tag != "ga-IE") << tag;
        EXPECT_EQ(e["translation"], !not_offered.contains(tag)) << tag;
        // Entries without an image must hold an explicit null.
        EXPECT_EQ(e["badge_image"], tag == "zh-TW" ? OrderedJson("flag_zh_tw") : OrderedJson(nullptr)) << tag;

        // Takes what follows the last hyphen, so de-DE gives DE. Apart from the two special cases
        // below it must be two letters long; a script tag such as sr-Latn would stop the test, so
        // it can be a served variant but not an entry.
        std::string region = tag.substr(tag.rfind('-') + 1);
        std::string badge;
        // The region GB would give the flag of the United Kingdom. The Welsh flag is instead a
        // black flag followed by invisible tag characters spelling gbwls and an end tag.
        if (tag == "cy-GB") {
            badge = "\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F";
        } else if (tag == "yi-001") {
            // 001 is a numeric region with no letters to build a flag from, so a white flag is
            // used, with the selector that asks for its emoji form.
            badge = "\U0001F3F3\uFE0F";
        } else {
            ASSERT_EQ(region.size(), 2u) << tag;
            for (char c : region) {
                // A flag is two regional indicator symbols, one per letter, counted from U+1F1E6
                // for A. They are encoded by hand as four UTF-8 bytes: D is U+1F1E9, which gives
                // F0 9F 87 A9. The first byte can be fixed because all 26 symbols lie below
                // U+40000. The sum holds only for capital letters.
                char32_t cp = U'\U0001F1E6' + static_cast<char32_t>(c - 'A');
                badge += static_cast<char>(0xF0);
                badge += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                badge += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                badge += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        EXPECT_EQ(e["badge"], badge) << tag;

        // Only offered entries need a served variant and a name equal to the one in the zh-CN
        // menu. The other 13 are not compared with the menu, which lists served variants only.
        if (e["translation"] == true) {
            ++offered;
            EXPECT_EQ(std::count(served.begin(), served.end(), tag), 1) << tag << " is offered but not served";
            EXPECT_EQ(e["name_zh"], name_in(zh_pairs, tag)) << tag;
        }
    }
    EXPECT_EQ(offered, 99);
    // 23 is the alphabet without the three letters checked next.
    EXPECT_EQ(letters.size(), 23u);
    for (const char* absent : {"Q", "X", "Z"}) EXPECT_FALSE(letters.contains(absent));
    for (const auto& tag : strings_of((*presentation)["frequent"])) EXPECT_TRUE(tags.contains(tag)) << tag;

    auto name_zh = [&](std::string_view tag) {
        for (const auto& e : entries)
            if (e["tag"] == tag) return e["name_zh"].get<std::string>();
        return std::string("<missing>");
    };
    // The loop compares one document with the other, so the same mistake in both would pass. These
    // literal names guard against that, and yi-001, which is not offered, has its name checked
    // only here.
    EXPECT_EQ(name_zh("af-ZA"), "南非荷兰语（南非）");
    EXPECT_EQ(name_zh("zh-CN"), "中文（中国大陆）");
    EXPECT_EQ(name_zh("en-US"), "English（美国）");
    EXPECT_EQ(name_zh("yi-001"), "意第绪语");
}

TEST(LanguageMenuNames, EveryLocaleNamesEveryServedVariantOnce) {
    auto names = parse_json_ordered(LANGUAGE_MENU_NAMES);
    ASSERT_TRUE(names.has_value()) << names.error();
    Strings locales;
    for (const auto& [locale, list] : names->items()) locales.push_back(locale);
    Strings expected_locales(SUPPORTED_UI_LOCALES.begin(), SUPPORTED_UI_LOCALES.end());
    // Only the expected list is sorted: the document itself must hold its locales in ascending
    // order.
    std::sort(expected_locales.begin(), expected_locales.end());
    EXPECT_EQ(locales, expected_locales);

    Strings served = strings_of(load_language_catalogs()["translation_target_variants"]);
    for (const auto& locale : locales) {
        Strings tags;
        std::set<std::string> labels;
        for (const auto& [tag, name] : pairs_of(locale)) {
            tags.push_back(tag);
            EXPECT_FALSE(name.empty()) << locale << " " << tag;
            // Two variants with the same label could not be told apart in the menu, so names must
            // be unique within a locale.
            EXPECT_TRUE(labels.insert(name).second) << locale << ": two variants named " << name;
        }
        // Each locale orders its rows in its own way, so a sorted copy is compared. Equality with
        // the sorted served list then rules out missing, extra and repeated tags at once.
        std::sort(tags.begin(), tags.end());
        EXPECT_EQ(tags, served) << locale;
    }
}

TEST(LanguageMenuNames, NamesAndOrderOfTheReferenceExamples) {
    auto en = pairs_of("en");
    // The iterator ranges below would run past the end of a shorter list, so a wrong size has to
    // stop the test here.
    ASSERT_EQ(en.size(), 107u);
    // Rows follow the displayed name, not the tag: en-US comes third because it reads "American
    // English", after the "Albanian" of sq-AL.
    EXPECT_EQ(LanguageNamePairs(en.begin(), en.begin() + 3),
              (LanguageNamePairs{{"af-ZA", "Afrikaans (South Africa)"},
                                 {"sq-AL", "Albanian (Albania)"},
                                 {"en-US", "American English"}}));
    EXPECT_EQ(en.back(), (std::pair<std::string, std::string>{"yo-NG", "Yoruba (Nigeria)"}));

    auto zh = pairs_of("zh-CN");
    ASSERT_EQ(zh.size(), 107u);
    EXPECT_EQ(LanguageNamePairs(zh.begin(), zh.begin() + 2),
              (LanguageNamePairs{{"sq-AL", "阿尔巴尼亚语（阿尔巴尼亚）"}, {"ar-AE", "阿拉伯语（阿联酋）"}}));
    // The English variants keep a Latin name in this locale and stand after the Chinese ones, so
    // the tail shows where the two scripts meet.
    EXPECT_EQ(LanguageNamePairs(zh.end() - 7, zh.end()),
              (LanguageNamePairs{{"zh-TW", "中文（台湾）"},
                                 {"zh-HK", "中文（香港）"},
                                 {"zh-CN", "中文（中国大陆）"},
                                 {"en-AU", "English（澳洲）"},
                                 {"en-US", "English（美国）"},
                                 {"en-SG", "English（新加坡）"},
                                 {"en-GB", "English（英国）"}}));

    struct Case {
        const char* locale;
        const char* tag;
        const char* name;
    };
    const Case cases[] = {
        {"en", "en-GB", "British English"},
        {"en", "en-SG", "English (Singapore)"},
        {"en", "de-AT", "Austrian German"},
        {"en", "pt-BR", "Brazilian Portuguese"},
        {"en", "fa-AF", "Dari"},
        {"en", "fa-IR", "Persian (Iran)"},
        {"en", "sr-Latn", "Serbian (Latin)"},
        {"en", "my-MM", "Burmese (Myanmar [Burma])"},
        {"en", "yue-HK", "Cantonese (Hong Kong SAR China)"},
        {"de", "af-ZA", "Afrikaans (Südafrika)"},
        {"de", "de-AT", "Österreichisches Deutsch"},
        {"de", "en-US", "Englisch (Vereinigte Staaten)"},
        {"zh-TW", "en-US", "English（美國）"},
        {"vi", "af-ZA", "Tiếng Afrikaans (Nam Phi)"},  // not "Dutch (South Africa)"
    };
    for (const auto& c : cases) EXPECT_EQ(name_in(c.locale, c.tag), c.name) << c.locale << " " << c.tag;
}

// --- Loading and checking ---------------------------------------------------------------

TEST(LoadLanguageCatalogs, MalformedDocumentsNameTheirFault) {
    const std::string presentation = R"({"schema_version": "p", "translation_target_variants": ["old"]})";
    struct Case {
        const char* name;
        std::string presentation;
        std::string catalog;
        std::string expected_start;
    };
    // Only the start of each message is compared. The two parse failures name the document at
    // fault and continue with further detail, while a missing list, a list of the wrong type and a
    // catalog that is no object share one message.
    const Case cases[] = {
        {"presentation not JSON", "{", R"({"translation_target_variants": []})", "language presentation: "},
        {"catalog not JSON", presentation, "{]", "language capabilities: "},
        {"variants missing", presentation, R"({"translation_unserved": []})", "target variants"},
        {"variants not an array", presentation, R"({"translation_target_variants": "de-DE"})", "target variants"},
        {"catalog not an object", presentation, "[]", "target variants"},
    };
    for (const auto& c : cases) {
        auto loaded = load_language_catalogs_from(c.presentation, c.catalog);
        ASSERT_FALSE(loaded.has_value()) << c.name;
        EXPECT_TRUE(loaded.error().starts_with(c.expected_start)) << c.name << ": " << loaded.error();
    }
}

TEST(LoadLanguageCatalogs, UnservedTagsAndBasesAreDroppedAndTheMemberReplaced) {
    // The old value shows that the member is replaced, not extended, and the z after it shows that
    // the member keeps its place instead of moving to the end.
    const std::string presentation = R"({"schema_version": "p", "translation_target_variants": ["old"], "z": 1})";
    struct Case {
        const char* name;
        std::string catalog;
        std::string expected;
    };
    // In the first row fo removes both fo and fo-FO, while pa-Arab removes itself and leaves
    // pa-IN. The number 7 passes through and the 3 among the unserved tags is ignored. Without a
    // usable unserved list nothing is dropped and loading still succeeds.
    const Case cases[] = {
        {"tag and base", R"({"translation_target_variants": ["de-DE", "fo-FO", "fo", "pa-Arab", "pa-IN", 7],
                             "translation_unserved": ["fo", "pa-Arab", 3]})",
         R"(["de-DE","pa-IN",7])"},
        {"no unserved list", R"({"translation_target_variants": ["fo-FO"]})", R"(["fo-FO"])"},
        {"unserved not an array", R"({"translation_target_variants": ["fo-FO"], "translation_unserved": "fo"})",
         R"(["fo-FO"])"},
    };
    for (const auto& c : cases) {
        auto loaded = load_language_catalogs_from(presentation, c.catalog);
        ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error();
        EXPECT_EQ(dump_compact(*loaded),
                  R"({"schema_version":"p","translation_target_variants":)" + c.expected + R"(,"z":1})")
            << c.name;
    }
}

TEST(OfferedTarget, EmbeddedCatalogs) {
    OrderedJson catalogs = load_language_catalogs();
    struct Case {
        const char* tag;
        bool offered;
    };
    // The tag must match exactly: a bare base, another case or a trailing space is refused.
    // sr-Latn is accepted through the variants alone. The value source is refused here too, so
    // code that allows it has to test for it before asking the catalog.
    const Case cases[] = {
        {"de-DE", true},   {"ar-EG", true},    {"sr-Latn", true}, {"fo-FO", false}, {"pa-Arab", false},
        {"az-AZ", false},  {"en", false},      {"zh-Hant", false}, {"de-de", false}, {"", false},
        {"source", false}, {"de-DE ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_offered_target(catalogs, c.tag), c.offered) << c.tag;
}

TEST(OfferedTarget, EntriesAreSearchedPastOnesNotOffered) {
    // The first xx-YY holds the string "true", which does not count as true, and the search must
    // go on to the second. An entry without the field and one that is not an object are passed
    // over without an error.
    auto catalogs = parse_json_ordered(R"({
        "translation_target_variants": ["de-DE"],
        "entries": [{"tag": "xx-YY", "translation": "true"}, {"tag": "xx-YY", "translation": true},
                    {"tag": "zz-ZZ", "translation": false}, {"tag": "ww-WW"}, 5]})");
    ASSERT_TRUE(catalogs.has_value());
    EXPECT_EQ(check_offered_target(*catalogs, "xx-YY"), Result<bool>(true));
    EXPECT_EQ(check_offered_target(*catalogs, "zz-ZZ"), Result<bool>(false));
    EXPECT_EQ(check_offered_target(*catalogs, "ww-WW"), Result<bool>(false));

    // A document with a part missing gives an error, which is kept apart from a plain false. The
    // variants are needed first, so their absence is reported even when entries are there.
    auto no_variants = parse_json_ordered(R"({"entries": []})");
    EXPECT_EQ(check_offered_target(*no_variants, "de-DE").error(), "target variants");
    auto no_entries = parse_json_ordered(R"({"translation_target_variants": ["de-DE"]})");
    EXPECT_EQ(check_offered_target(*no_entries, "de-DE"), Result<bool>(true));  // found before entries are needed
    EXPECT_EQ(check_offered_target(*no_entries, "fr-FR").error(), "catalog entries");
}

// --- Menu rows --------------------------------------------------------------------------

TEST(MatchLanguageVariant, Table) {
    // The order is deliberate: en-AU stands before en, and zh-TW before zh-CN, so an exact match
    // and a first base match give different answers.
    const LanguageNamePairs small = {{"en-AU", "a"}, {"en", "b"}, {"nb-NO", "c"}, {"zh-TW", "d"}, {"zh-CN", "e"}};
    struct Case {
        const char* name;
        LanguageNamePairs pairs;
        std::string wanted;
        std::optional<std::string> expected;
    };
    // A bare base resolves to the first variant in the list it is given, so the same request
    // differs by locale: en is en-US in the English menu, where "American English" comes early,
    // but en-AU in the Chinese one.
    const Case cases[] = {
        {"exact wins over an earlier base match", small, "en", "en"},
        {"base match in list order", small, "zh", "zh-TW"},
        {"exact tag", small, "zh-CN", "zh-CN"},
        {"bokmal by its own code", small, "nb", "nb-NO"},
        {"aliases take no part", small, "no", std::nullopt},
        {"case matters", small, "ZH", std::nullopt},
        {"empty", small, "", std::nullopt},
        {"en under en", pairs_of("en"), "en", "en-US"},
        {"en under zh-CN", pairs_of("zh-CN"), "en", "en-AU"},
        {"zh under en", pairs_of("en"), "zh", "zh-CN"},
        {"zh under zh-CN", pairs_of("zh-CN"), "zh", "zh-TW"},
    };
    for (const auto& c : cases) EXPECT_EQ(match_language_variant(c.pairs, c.wanted), c.expected) << c.name;
}

TEST(LanguageMenuLabels, RequestedFirstThenTheListOrder) {
    auto en = pairs_of("en");
    // en resolves to en-US, the second request names the same row again, and xx-YY matches
    // nothing. One row moves to the front and the total stays 107, so requested rows are moved,
    // not copied.
    auto rows = language_menu_labels("en", {"en", "en-US", "xx-YY"}, "source");
    ASSERT_EQ(rows.size(), 107u);
    EXPECT_EQ(rows[0], (LanguageEntry{"en-US", "American English", false}));
    std::vector<LanguageEntry> rest;
    for (const auto& [tag, name] : en)
        if (tag != "en-US") rest.push_back({tag, name, false});
    EXPECT_EQ(std::vector<LanguageEntry>(rows.begin() + 1, rows.end()), rest);

    // The checked row is independent of the requested order: ja-JP is second because it was
    // requested second, and is checked because it is the selection.
    rows = language_menu_labels("de", {"fr-FR", "ja", "fr"}, "ja-JP");
    ASSERT_EQ(rows.size(), 107u);
    EXPECT_EQ(rows[0].code, "fr-FR");
    EXPECT_EQ(rows[1], (LanguageEntry{"ja-JP", "Japanisch (Japan)", true}));
    EXPECT_EQ(rows[2].code, "af-ZA");  // "fr" matches fr-FR, the first French row of the list, again
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const LanguageEntry& r) { return r.checked; }), 1);
}

TEST(LanguageMenuLabels, CheckedRow) {
    struct Case {
        const char* locale;
        const char* selected;
        std::optional<std::string> checked;
    };
    // The selection is resolved like a request, so a bare zh checks zh-TW, the first Chinese row
    // under zh-CN. A tag that is not served, an empty one and source leave all rows unchecked.
    const Case cases[] = {
        {"zh-CN", "zh", "zh-TW"}, {"en", "en", "en-US"},     {"en", "", std::nullopt},
        {"en", "az-AZ", std::nullopt}, {"ja", "pt-BR", "pt-BR"}, {"en", "source", std::nullopt},
    };
    for (const auto& c : cases) {
        auto rows = language_menu_labels(c.locale, {}, c.selected);
        ASSERT_EQ(rows.size(), 107u);
        auto pairs = pairs_of(c.locale);
        std::optional<std::string> checked;
        // With nothing requested the rows must follow the names document exactly. Going through
        // all of them also shows that at most one is checked.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].code, pairs[i].first) << c.locale << " row " << i;  // the list's own order
            if (rows[i].checked) {
                EXPECT_FALSE(checked.has_value()) << "two rows checked";
                checked = rows[i].code;
            }
        }
        EXPECT_EQ(checked, c.checked) << c.locale << " " << c.selected;
    }
}

TEST(LanguageMenuLabels, MalformedNamesOrUnknownLocale) {
    struct Case {
        const char* name;
        std::string names;
        std::string expected_start;
    };
    // One bad pair fails the whole menu instead of being skipped. A locale that is absent from
    // valid data has its own message, so the two causes can be told apart.
    const Case cases[] = {
        {"not JSON", "{", "language menu labels: "},
        {"not a pair", R"({"en": [["de-DE"]]})", "language menu labels: "},
        {"name not text", R"({"en": [["de-DE", 1]]})", "language menu labels: "},
        {"list not an array", R"({"en": {}})", "language menu labels: "},
        {"locale missing", R"({"de": [["de-DE", "Deutsch"]]})", "no entry found for key"},
    };
    for (const auto& c : cases) {
        auto rows = language_menu_labels_from(c.names, "en", {}, "");
        ASSERT_FALSE(rows.has_value()) << c.name;
        EXPECT_TRUE(rows.error().starts_with(c.expected_start)) << c.name << ": " << rows.error();
    }
}

// --- Choosing ---------------------------------------------------------------------------

TEST(RememberTargetLanguage, RecentListTable) {
    struct Case {
        Strings recent;
        std::string tag;
        Strings expected;
    };
    // The newest tag goes first, every earlier copy of it is removed, and the list is cut to five:
    // seven old tags plus h-H leave h-H and the first four. The value source is never put into the
    // list.
    const Case cases[] = {
        {{"de-DE", "fr-FR", "en-US", "ja-JP", "ko-KR"}, "it-IT", {"it-IT", "de-DE", "fr-FR", "en-US", "ja-JP"}},
        {{"de-DE", "en-US", "fr-FR"}, "en-US", {"en-US", "de-DE", "fr-FR"}},
        {{"en-US", "de-DE", "en-US"}, "en-US", {"en-US", "de-DE"}},
        {{"a-A", "b-B", "c-C", "d-D", "e-E", "f-F", "g-G"}, "h-H", {"h-H", "a-A", "b-B", "c-C", "d-D"}},
        {{}, "de-DE", {"de-DE"}},
        {{"de-DE", "fr-FR"}, "source", {"de-DE", "fr-FR"}},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.recent_languages = c.recent;
        remember_target_language(settings, c.tag);
        // The target is set for every tag, including source, even when the recent list is left
        // alone.
        EXPECT_EQ(settings.target_language, c.tag);
        EXPECT_EQ(settings.recent_languages, c.expected) << c.tag;
    }
}

class SetOutputLanguage : public ::testing::Test {
protected:
    // The callbacks only record their names, so a test can check both that they ran and in which
    // order. They hold a pointer to the fixture and must not be used after the test has ended.
    OutputLanguageEffects counting_effects() {
        return {[this] { m_effects.push_back("retitle"); }, [this] { m_effects.push_back("notify"); }};
    }
    // A failed ASSERT here leaves only this helper, not the test that called it.
    void store(Strings recent, std::string target) {
        Settings settings;
        settings.recent_languages = std::move(recent);
        settings.target_language = std::move(target);
        settings.hotkey = "Ctrl+Shift+KeyD";
        ASSERT_TRUE(write_settings(settings).has_value());
    }
    test::ScopedAppData m_app_data;
    Strings m_effects;
};

TEST_F(SetOutputLanguage, SavesTheChoiceThenRetitlesAndNotifies) {
    store({"de-DE", "fr-FR"}, "de-DE");
    ASSERT_TRUE(set_output_language("ar-EG", counting_effects()).has_value());
    Settings saved = load_settings();
    EXPECT_EQ(saved.target_language, "ar-EG");
    EXPECT_EQ(saved.recent_languages, (Strings{"ar-EG", "de-DE", "fr-FR"}));
    EXPECT_EQ(saved.hotkey, "Ctrl+Shift+KeyD");  // the rest of the record is kept
    EXPECT_EQ(m_effects, (Strings{"retitle", "notify"}));
}

TEST_F(SetOutputLanguage, SourceSkipsTheCatalogAndKeepsTheRecentList) {
    store({"de-DE", "fr-FR"}, "de-DE");
    ASSERT_TRUE(set_output_language("source", counting_effects()).has_value());
    Settings saved = load_settings();
    EXPECT_EQ(saved.target_language, "source");
    EXPECT_EQ(saved.recent_languages, (Strings{"de-DE", "fr-FR"}));
    EXPECT_EQ(m_effects, (Strings{"retitle", "notify"}));
}

TEST_F(SetOutputLanguage, RefusedTagChangesNothing) {
    // Bases such as en are refused although the menu matcher would resolve them: a choice must be
    // a full tag.
    for (const char* tag : {"fo-FO", "pa-Arab", "az-AZ", "en", "zh-Hant", "de-de", ""}) {
        auto chosen = set_output_language(tag, counting_effects());
        ASSERT_FALSE(chosen.has_value()) << tag;
        EXPECT_EQ(chosen.error().kind, OutputLanguageError::Kind::Unavailable) << tag;
        EXPECT_EQ(output_language_failure_text(chosen.error()), t("language.unavailable")) << tag;
    }
    // No settings were stored beforehand, so the absence of the file proves that a refused tag
    // does not lead to a write.
    EXPECT_FALSE(std::filesystem::exists(m_app_data.app_dir() / "settings.json"));
    EXPECT_TRUE(m_effects.empty());
}

TEST_F(SetOutputLanguage, FailedWriteReturnsItsTextAndRunsNoEffect) {
    test::TempDir dir;
    test::write_all(dir.path() / "file", "x");
    // The override lasts until the end of the test. A directory cannot be created below a regular
    // file, so the save fails at its first step.
    test::ScopedEnv app_data("APPDATA", (dir.path() / "file").string());  // a folder below a file
    auto chosen = set_output_language("de-DE", counting_effects());
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().kind, OutputLanguageError::Kind::NotSaved);
    EXPECT_TRUE(chosen.error().cause.starts_with("create config dir: ")) << chosen.error().cause;
    EXPECT_TRUE(m_effects.empty());
    // The user reads the translated save failure; the cause, which may name a path, goes
    // only to the log.
    test::LogCapture log;
    // The capture begins after set_output_language has returned, so the logged line must come from
    // turning the error into text.
    EXPECT_EQ(output_language_failure_text(chosen.error()), t("settings.save_failed"));
    EXPECT_TRUE(log.contains("settings.save_failed: " + chosen.error().cause));
}

TEST_F(SetOutputLanguage, SettingsPageIsToldOnlyWhenItsWindowExists) {
    FakeWindowHost windows;
    int retitles = 0;
    // The same effects serve all three choices, before and after the window is created, so the
    // window has to be looked up when the callback runs, not when it is built.
    auto effects = output_language_effects(windows, [&] { ++retitles; });
    ASSERT_TRUE(set_output_language("de-DE", effects).has_value());
    EXPECT_EQ(retitles, 1);
    for (const auto& call : windows.calls()) EXPECT_FALSE(call.starts_with("dispatch_page_event")) << call;

    WindowOptions options;
    options.label = "settings";
    options.page = "settings.html";
    ASSERT_TRUE(windows.create_window(options).has_value());
    ASSERT_TRUE(set_output_language("fr-FR", effects).has_value());
    // Just one event: the choice made before the window existed was not kept for later delivery.
    EXPECT_EQ(windows.window("settings")->page_events, (Strings{"output-language-changed"}));

    windows.fail_operation("dispatch_page_event");
    EXPECT_TRUE(set_output_language("it-IT", effects).has_value());  // a failed dispatch is dropped
    EXPECT_EQ(retitles, 3);
    // All three choices were saved, including the one without a window and the one whose dispatch
    // failed, so notifying has no influence on the stored result.
    EXPECT_EQ(load_settings().recent_languages, (Strings{"it-IT", "fr-FR", "de-DE"}));
}

}  // namespace
}  // namespace qf
