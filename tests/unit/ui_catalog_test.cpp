// Integrity of the embedded UI catalogs: every ui/*.json is checked against en.json, so a
// translation that drops a key, loses a placeholder or breaks the layout fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "state/i18n.hpp"
#include "base/embedded.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace qf {
namespace {

// Tags may stand in these texts only. Here they must be the same tags as in en, each as often as
// there; in any other text a single tag is a problem.
const std::set<std::string> MARKUP_KEYS = {"history.not_written", "hotkey.manual_body"};
// These texts open with the word for credits and two blanks, so they are exempt from the double
// blank check and get a check of their own. The order matters a little: the first of them that
// yields a word sets the one the others must use.
const std::vector<std::string> QUOTA_KEYS = {"tray.quota_loading", "tray.quota_unknown", "tray.quota_unlimited",
                                             "tray.quota_value"};
// Counted in the texts as they are embedded, before anything is put in its place.
const std::string SUPPORT_TOKEN(SUPPORT_HOST_TOKEN);
// The body must end with exactly this, so even a full stop after the address is a problem.
constexpr const char* SUPPORT_BODY_END = "%SUPPORT_HOST%/support.html#linux-keyboard";
constexpr const char* PUBLISHER = "TARNWICK PTE. LTD.";

// The entries are a vector and not a map because the order of the keys in the file is itself
// checked against en.
struct Catalog {
    std::string locale;
    std::vector<std::pair<std::string, std::string>> entries;

    // The pointer leads into entries, so it holds only as long as the catalog lives and its
    // entries are not changed. A missing key gives null, which the callers use to skip a check.
    [[nodiscard]] const std::string* find(const std::string& key) const {
        for (const auto& [k, v] : entries)
            if (k == key) return &v;
        return nullptr;
    }
};

// Parses a catalog file; problems are appended instead of failing at once so one run lists all.
Catalog parse_catalog(const std::string& locale, std::string_view text, std::vector<std::string>& problems) {
    Catalog catalog{locale, {}};
    // The order of the file has to survive parsing: the key order check needs it, and so does the
    // layout check below, which prints the parsed value again and compares.
    auto parsed = parse_json_ordered(text);
    if (!parsed) {
        problems.push_back(locale + ": not valid JSON: " + parsed.error());
        // The catalog goes back without entries but with its locale, so the comparison with en
        // will also list its keys as missing.
        return catalog;
    }
    if (!parsed->is_object()) {
        problems.push_back(locale + ": not a JSON object");
        return catalog;
    }
    for (const auto& [key, value] : parsed->items()) {
        if (!value.is_string()) {
            problems.push_back(locale + ": " + key + ": value is not a string");
            // The key is left out of the entries, so a translation with such a value is also
            // reported as missing that key.
            continue;
        }
        catalog.entries.emplace_back(key, value.get<std::string>());
    }
    // A round trip that must give back the file byte for byte. Indentation, spacing and the final
    // newline all count, and the newline is added here because the comparison expects one after
    // the printed value.
    if (dump_pretty(*parsed) + "\n" != text) {
        problems.push_back(locale + ": layout differs from two-space pretty print with a final newline");
    }
    return catalog;
}

// A multiset leaves the order free, since a translation may need another word order, but keeps the
// counts: "{a} of {b}, {a}" gives {a} twice and {b} once. The pattern takes any content between
// braces, so {Key} is collected too and differs from {key}.
std::multiset<std::string> placeholders(const std::string& text) {
    static const std::regex re(R"(\{[^{}]*\})");
    std::multiset<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert(it->str());
    return out;
}

// The closing bracket is optional, so a tag that is never closed, such as "<b", is found as well.
// A "<" followed by a blank or a digit is plain text and not a tag.
std::multiset<std::string> tags(const std::string& text) {
    static const std::regex re(R"(<[A-Za-z/!][^>]*>?)");
    std::multiset<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert(it->str());
    return out;
}

// Matches do not overlap, because the search goes on behind the last one: three line breaks in a
// row hold "\n\n" once. The needle must not be empty, or the search would never move on.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// An unknown key changes nothing. A case in the table below that misspells its key therefore
// fails, as the untouched catalog gives no problem to find.
void set_text(Catalog& c, const std::string& key, std::string text) {
    for (auto& e : c.entries)
        if (e.first == key) e.second = std::move(text);
}

// The part before the first double blank: "Credits  {remaining}" gives "Credits". With one blank
// only, as in "Credits —", the result is empty, and the caller takes that as a fault.
std::string credits_word(const std::string& text) {
    auto at = text.find("  ");
    return at == std::string::npos ? std::string() : text.substr(0, at);
}

// Everything one catalog must satisfy with respect to the English reference.
std::vector<std::string> catalog_problems(const Catalog& en, const Catalog& c) {
    std::vector<std::string> problems;
    auto say = [&](const std::string& key, const std::string& what) {
        problems.push_back(c.locale + ": " + key + ": " + what);
    };

    std::vector<std::string> en_keys, keys;
    for (const auto& e : en.entries) en_keys.push_back(e.first);
    for (const auto& e : c.entries) keys.push_back(e.first);
    // Comparing the lists covers content and order at once. The sets are built only when the lists
    // differ, to tell which kind of difference it is.
    if (keys != en_keys) {
        std::set<std::string> a(en_keys.begin(), en_keys.end()), b(keys.begin(), keys.end());
        for (const auto& k : a)
            if (!b.contains(k)) say(k, "missing");
        for (const auto& k : b)
            if (!a.contains(k)) say(k, "not in en");
        // With equal sets nothing is missing or extra, so what remains is the order, or a key that
        // occurs twice.
        if (a == b) problems.push_back(c.locale + ": keys are not in the order of en");
    }

    std::size_t support_tokens = 0;
    for (const auto& [key, text] : c.entries) {
        const std::string* ref = en.find(key);
        // A key that en does not have was reported above, and there is no reference text to hold
        // it against.
        if (!ref) continue;
        support_tokens += count_of(text, SUPPORT_TOKEN);
        if (text.empty()) say(key, "empty text");
        if (placeholders(text) != placeholders(*ref)) say(key, "placeholders differ from en");
        static const std::regex placeholder(R"(\{[a-z_]+\})");
        // Well-formed placeholders are taken out first, so a brace that is left belongs to none.
        // "Ready {" keeps its brace, and so does "{Key}", because the pattern allows lower-case
        // letters and underscores only.
        std::string rest = std::regex_replace(text, placeholder, "");
        if (rest.find_first_of("{}") != std::string::npos) say(key, "stray or malformed brace");

        if (MARKUP_KEYS.contains(key)) {
            if (tags(text) != tags(*ref)) say(key, "markup differs from en");
        } else if (!tags(text).empty()) {
            say(key, "markup where none is allowed");
        }

        if (key == "report.sent") {
            if (count_of(text, "\n") != 1) say(key, "needs exactly one line break");
        } else if (key == "store.website_copy_body") {
            // Two breaks that are also one pair means a single blank line. "a\nb\nc" has two
            // breaks but no pair, and "a\n\n\nb" has three breaks, so both are reported.
            if (count_of(text, "\n") != 2 || count_of(text, "\n\n") != 1) say(key, "needs exactly one blank line");
        } else if (text.find('\n') != std::string::npos) {
            say(key, "line break where none is allowed");
        }
        if (text.find_first_of("\r\t") != std::string::npos) say(key, "tab or carriage return");

        // The trimmed view points into the text, so the distance between the two data pointers is
        // the number of leading blanks. For " a " that is 1, and 1 plus the trimmed size 1 is not
        // 3, so there is a trailing blank as well.
        std::string_view trimmed = trim_white_space(text);
        bool lead = !text.empty() && trimmed.data() != text.data();
        bool trail = trimmed.size() + static_cast<std::size_t>(trimmed.data() - text.data()) != text.size();
        std::string_view ref_trimmed = trim_white_space(*ref);
        bool ref_lead = ref_trimmed.data() != ref->data();
        bool ref_trail = ref_trimmed.size() + static_cast<std::size_t>(ref_trimmed.data() - ref->data()) != ref->size();
        // Only blanks that the translation adds are reported. One that en has may be there or not.
        if ((lead && !ref_lead) || (trail && !ref_trail)) say(key, "leading or trailing blank that en does not have");

        bool quota = std::find(QUOTA_KEYS.begin(), QUOTA_KEYS.end(), key) != QUOTA_KEYS.end();
        if (!quota && text.find("  ") != std::string::npos) say(key, "double blank");
        // The product name is required only where the English text has it.
        if (ref->find("Quillfen") != std::string::npos && text.find("Quillfen") == std::string::npos)
            say(key, "does not name Quillfen");
    }

    if (const auto* body = c.find("store.website_copy_body"); body && body->find(PUBLISHER) == std::string::npos)
        say("store.website_copy_body", "does not name the publisher");
    // An absent body was already reported as a missing key, so it is passed over here. The size is
    // tested before the subtraction, which would wrap around for a text shorter than the ending.
    if (const auto* body = c.find("hotkey.no_access_body"); body) {
        const std::string end = SUPPORT_BODY_END;
        if (body->size() < end.size() || body->compare(body->size() - end.size(), end.size(), end) != 0)
            say("hotkey.no_access_body", "does not end with the support address");
    }
    // The count runs over the whole catalog, so a second token in some other text is a problem
    // just as a missing one is.
    if (support_tokens != 1) problems.push_back(c.locale + ": the support host token must appear exactly once");

    std::string word;
    for (const auto& key : QUOTA_KEYS) {
        const std::string* text = c.find(key);
        if (!text) continue;
        std::string w = credits_word(*text);
        // Besides a word without blanks around it, there must be something after the two blanks,
        // and it must not be a third blank. For "Credits  {remaining}" the word has 7 bytes and
        // the byte looked at is number 9, the "{". The size test comes first so that this index
        // exists.
        bool ok = !w.empty() && trim_white_space(w) == w && text->size() > w.size() + 2 &&
                  !is_unicode_white_space(static_cast<unsigned char>((*text)[w.size() + 2]));
        if (!ok) say(key, "must begin with the word for credits and two blanks");
        // The first word found is the reference for the texts after it. If the first text has
        // none, it was reported just above and the next one sets the word.
        if (word.empty()) word = w;
        else if (w != word) say(key, "uses another word for credits than " + QUOTA_KEYS[0]);
    }
    return problems;
}

// A catalog that shares most of its texts with another one was not really translated.
std::vector<std::string> copy_problems(const std::vector<Catalog>& catalogs) {
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < catalogs.size(); ++i) {
        // Starting at i + 1 looks at each pair once and never at a catalog with itself.
        for (std::size_t j = i + 1; j < catalogs.size(); ++j) {
            const auto& a = catalogs[i];
            const auto& b = catalogs[j];
            std::size_t same = 0;
            for (const auto& [key, text] : a.entries)
                if (const auto* other = b.find(key); other && *other == text) ++same;
            // The limit is a third of the texts, multiplied out to avoid rounding. Of 227 texts 75
            // may be the same (225 is not above 227), while 76 give 228 and are reported.
            if (same * 3 > a.entries.size())
                problems.push_back(a.locale + " and " + b.locale + " share " + std::to_string(same) + " texts");
        }
    }
    return problems;
}

// Files with a wrong ending or an unknown locale are reported and left out, so the callers see
// only catalogs of supported locales. Embedded data outside ui/ is passed over in silence.
std::vector<Catalog> embedded_catalogs(std::vector<std::string>& problems) {
    std::vector<Catalog> out;
    for (auto name : embedded_data_names()) {
        if (!name.starts_with("ui/")) continue;
        std::string file(name.substr(3));
        if (!file.ends_with(".json")) {
            problems.push_back(file + ": not a catalog");
            continue;
        }
        // The 5 is the length of ".json", as the 3 above is that of "ui/": "ui/de.json" becomes
        // "de".
        std::string locale = file.substr(0, file.size() - 5);
        if (std::find(SUPPORTED_UI_LOCALES.begin(), SUPPORTED_UI_LOCALES.end(), locale) == SUPPORTED_UI_LOCALES.end()) {
            problems.push_back(file + ": not a UI locale");
            continue;
        }
        // The result is dereferenced without a test because the name comes from the list of
        // embedded data itself.
        out.push_back(parse_catalog(locale, *embedded_data(name), problems));
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

TEST(UiCatalogs, EveryEmbeddedCatalogMatchesTheEnglishReference) {
    std::vector<std::string> problems;
    auto catalogs = embedded_catalogs(problems);
    auto en = std::find_if(catalogs.begin(), catalogs.end(), [](const Catalog& c) { return c.locale == "en"; });
    // Has to stop the test, because the reference is dereferenced below.
    ASSERT_NE(en, catalogs.end());
    std::vector<std::string> locales;
    for (const auto& c : catalogs) locales.push_back(c.locale);
    std::vector<std::string> expected(SUPPORTED_UI_LOCALES.begin(), SUPPORTED_UI_LOCALES.end());
    // Both lists are sorted, so the order in which files are embedded or locales are listed plays
    // no part.
    std::sort(locales.begin(), locales.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(locales, expected) << "one catalog per UI locale";
    // The reference is also checked against itself. That finds faults that need no comparison,
    // such as a stray brace or a forbidden line break in the English texts.
    for (const auto& c : catalogs) {
        auto more = catalog_problems(*en, c);
        problems.insert(problems.end(), more.begin(), more.end());
    }
    auto copies = copy_problems(catalogs);
    problems.insert(problems.end(), copies.begin(), copies.end());
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

// Pins the number of keys in each family, so a key added to or removed from en.json needs a change
// in the table and in the total, which is the sum of the table.
TEST(UiCatalogs, EnglishHoldsTheKeyFamilies) {
    std::vector<std::string> problems;
    auto catalogs = embedded_catalogs(problems);
    auto en = std::find_if(catalogs.begin(), catalogs.end(), [](const Catalog& c) { return c.locale == "en"; });
    ASSERT_NE(en, catalogs.end());
    std::map<std::string, int> families;
    // One family name in lower-case letters, a dot, then words joined by single underscores.
    // "hud.ready" fits, "hud.not__ready" does not.
    static const std::regex key_shape(R"([a-z]+\.[a-z0-9]+(_[a-z0-9]+)*)");
    for (const auto& [key, text] : en->entries) {
        EXPECT_TRUE(std::regex_match(key, key_shape)) << key;
        families[key.substr(0, key.find('.'))] += 1;
    }
    const std::map<std::string, int> expected = {
        {"account", 18}, {"dictation", 6}, {"error", 47},    {"general", 26}, {"history", 20}, {"hotkey", 26},
        {"hud", 16},     {"language", 3},  {"nav", 5},       {"portal", 1},   {"promotion", 14}, {"report", 7},
        {"settings", 1}, {"signin", 18},   {"store", 2},     {"tray", 15},    {"window", 2}};
    EXPECT_EQ(families, expected);
    EXPECT_EQ(en->entries.size(), 227u);
    EXPECT_EQ(credits_word(*en->find("tray.quota_value")), "Credits");
}

// The checker itself must catch the faults a translation typically has.
TEST(UiCatalogs, CheckerCatchesBrokenTranslations) {
    // Faults of the embedded files are the matter of the first test, so they are not looked at
    // here.
    std::vector<std::string> ignored;
    auto catalogs = embedded_catalogs(ignored);
    auto en_it = std::find_if(catalogs.begin(), catalogs.end(), [](const Catalog& c) { return c.locale == "en"; });
    ASSERT_NE(en_it, catalogs.end());
    const Catalog en = *en_it;
    // The unchanged reference must give no problem at all, otherwise a message found below could
    // have come from it and not from the change under test.
    ASSERT_TRUE(catalog_problems(en, en).empty()) << joined(catalog_problems(en, en));

    struct Case {
        const char* name;
        void (*mutate)(Catalog&);
        // A piece of the message that must turn up. One change may cause several problems, so the
        // others are not looked at.
        const char* expected;
    };
    const Case cases[] = {
        {"dropped key", [](Catalog& c) { c.entries.pop_back(); }, "missing"},
        {"extra key", [](Catalog& c) { c.entries.emplace_back("tray.extra", "x"); }, "not in en"},
        {"swapped keys", [](Catalog& c) { std::swap(c.entries[0], c.entries[1]); }, "order"},
        {"empty text", [](Catalog& c) { set_text(c, "hud.ready", ""); }, "empty text"},
        {"lost placeholder", [](Catalog& c) { set_text(c, "tray.quota_value", "Credits  {remaining}"); },
         "placeholders"},
        {"renamed placeholder", [](Catalog& c) { set_text(c, "hotkey.taken", "{Key} is taken"); }, "placeholders"},
        {"half brace", [](Catalog& c) { set_text(c, "hud.ready", "Ready {"); }, "brace"},
        {"markup elsewhere", [](Catalog& c) { set_text(c, "hud.ready", "<b>Ready</b>"); }, "markup where"},
        {"markup dropped", [](Catalog& c) { set_text(c, "history.not_written", " · not written"); },
         "markup differs"},
        {"line break elsewhere", [](Catalog& c) { set_text(c, "hud.ready", "Re\nady"); }, "line break"},
        {"report without break", [](Catalog& c) { set_text(c, "report.sent", "Sent: {code}"); }, "one line break"},
        {"body with one break",
         [](Catalog& c) { set_text(c, "store.website_copy_body", "Quillfen a TARNWICK PTE. LTD.\nb"); },
         "blank line"},
        {"stray blank", [](Catalog& c) { set_text(c, "hud.ready", "Ready "); }, "trailing blank"},
        {"no product name", [](Catalog& c) { set_text(c, "tray.quit", "Quit"); }, "Quillfen"},
        {"no publisher",
         [](Catalog& c) { set_text(c, "store.website_copy_body", "Quillfen a\n\nb"); }, "publisher"},
        {"support address moved",
         [](Catalog& c) {
             // Only the full stop at the end is wrong here. The token still occurs once, so it is
             // the check of the ending that has to notice.
             set_text(c, "hotkey.no_access_body", "See %SUPPORT_HOST%/support.html#linux-keyboard.");
         },
         "support address"},
        {"support token twice",
         [](Catalog& c) { set_text(c, "hotkey.no_access_title", "%SUPPORT_HOST%"); }, "exactly once"},
        {"one blank after credits", [](Catalog& c) { set_text(c, "tray.quota_unknown", "Credits —"); },
         "two blanks"},
        {"other credits word", [](Catalog& c) { set_text(c, "tray.quota_unlimited", "Quota  Unlimited"); },
         "another word"},
    };
    for (const auto& tc : cases) {
        // Each case starts from a fresh copy, so the changes do not add up.
        Catalog broken = en;
        broken.locale = "xx";
        tc.mutate(broken);
        std::string found = joined(catalog_problems(en, broken));
        EXPECT_NE(found.find(tc.expected), std::string::npos) << tc.name << ":\n" << found;
    }

    std::vector<std::string> problems;
    std::string text(*embedded_data("ui/en.json"));
    // Cuts off the final newline. The text is still valid JSON with the same entries, so only the
    // layout comparison can object.
    parse_catalog("xx", text.substr(0, text.size() - 1), problems);
    EXPECT_FALSE(problems.empty()) << "a missing final newline";

    // A copy under another locale shares every text, far above the limit of a third.
    Catalog copy = en;
    copy.locale = "xx";
    EXPECT_FALSE(copy_problems({en, copy}).empty());
}

}  // namespace
}  // namespace qf
