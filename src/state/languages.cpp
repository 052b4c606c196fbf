/*
 * Reads the embedded language documents, builds the rows of the language menus and carries out a
 * choice of output language. The functions that take document text return faults as errors, while
 * their counterparts for the embedded text pass the result through or_stop, which ends the program
 * on a fault. A choice runs in a fixed order: check the tag, load the settings, change them, write
 * them, then run the effects. Nothing parsed is shared between calls; the only lasting data is the
 * three constant text views.
 */
#include "state/languages.hpp"

#include <algorithm>
#include <map>

#include "state/i18n.hpp"
#include "state/log.hpp"
#include "state/settings.hpp"
#include "base/embedded.hpp"
#include "platform/window_host.hpp"

namespace qf {

namespace {

std::string_view embedded_or_empty(std::string_view name) { return embedded_data(name).value_or(std::string_view()); }

template <class T>
T or_stop(Result<T> result) {
    // The dereference below needs a value, so this relies on fatal_stop not returning.
    if (!result) fatal_stop(result.error());
    return std::move(*result);
}

// The whole document is checked, so a malformed list fails the call even when it belongs to a
// locale nobody asked for.
Result<std::map<std::string, LanguageNamePairs, std::less<>>> parse_menu_names(std::string_view text) {
    auto parsed = TRY_PREFIXED("language menu labels: ", parse_json(text));
    if (!parsed.is_object()) return fail("language menu labels: the document is not an object");
    std::map<std::string, LanguageNamePairs, std::less<>> out;
    for (const auto& [locale, list] : parsed.items()) {
        if (!list.is_array()) return fail("language menu labels: " + locale + " is not an array");
        LanguageNamePairs pairs;
        pairs.reserve(list.size());
        for (const auto& pair : list) {
            // The size is tested before the elements are indexed, so both exist when they are
            // read.
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
                return fail("language menu labels: " + locale + " holds an element that is not a [tag, name] pair");
            }
            pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
        out.emplace(locale, std::move(pairs));
    }
    return out;
}

}  // namespace

// These three are set during dynamic initialisation, so a static initialiser in another source
// file must not rely on them.
const std::string_view LANGUAGE_PRESENTATION = embedded_or_empty("languages/language-presentation.v1.json");
const std::string_view LANGUAGE_CATALOG = embedded_or_empty("languages/language-catalog.v1.json");
const std::string_view LANGUAGE_MENU_NAMES = embedded_or_empty("languages/language-menu-names.json");

// Without a dash, find gives npos, which substr takes as "to the end". "zh-Hant-TW" gives "zh".
std::string_view primary_subtag(std::string_view tag) { return tag.substr(0, tag.find('-')); }

Result<OrderedJson> load_language_catalogs_from(std::string_view presentation_text, std::string_view catalog_text) {
    auto presentation = TRY_PREFIXED("language presentation: ", parse_json_ordered(presentation_text));
    if (!presentation.is_object()) return fail("language presentation: the document is not an object");
    auto catalog = TRY_PREFIXED("language capabilities: ", parse_json_ordered(catalog_text));
    if (!catalog.is_object()) return fail("target variants");

    // A missing list, or one that is not an array, excludes nothing; elements that are not strings
    // are ignored.
    std::vector<std::string> unserved;
    if (auto it = catalog.find("translation_unserved"); it != catalog.end() && it->is_array()) {
        for (const auto& element : *it)
            if (element.is_string()) unserved.push_back(element.get<std::string>());
    }
    auto is_unserved = [&](std::string_view text) {
        return std::find(unserved.begin(), unserved.end(), text) != unserved.end();
    };

    auto variants = catalog.find("translation_target_variants");
    if (variants == catalog.end() || !variants->is_array()) return fail("target variants");
    OrderedJson kept = OrderedJson::array();
    for (const auto& element : *variants) {
        if (element.is_string()) {
            const auto& tag = element.get_ref<const std::string&>();
            // Testing the base as well lets one entry exclude a family: "pt" drops "pt-BR" and
            // "pt-PT", while "pt-BR" drops only itself.
            if (is_unserved(tag) || is_unserved(primary_subtag(tag))) continue;
        }
        kept.push_back(element);
    }
    // Adds the member or replaces the presentation's own. This list is all that the result takes
    // from the capability catalog.
    presentation["translation_target_variants"] = std::move(kept);
    return presentation;
}

OrderedJson load_language_catalogs() {
    return or_stop(load_language_catalogs_from(LANGUAGE_PRESENTATION, LANGUAGE_CATALOG));
}

Result<bool> check_offered_target(const OrderedJson& catalogs, std::string_view tag) {
    // A value that is not an object takes the end iterator and so fails with the same error as a
    // missing list.
    auto variants = catalogs.is_object() ? catalogs.find("translation_target_variants") : catalogs.end();
    if (variants == catalogs.end() || !variants->is_array()) return fail("target variants");
    for (const auto& element : *variants)
        if (element.is_string() && element.get_ref<const std::string&>() == tag) return true;

    // Reached only when no variant matched, so malformed entries go unreported for a tag found
    // above.
    auto entries = catalogs.find("entries");
    if (entries == catalogs.end() || !entries->is_array()) return fail("catalog entries");
    for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        auto entry_tag = entry.find("tag");
        auto translation = entry.find("translation");
        // A missing or non-boolean "translation" counts as not offered, not as an error.
        if (entry_tag != entry.end() && entry_tag->is_string() && entry_tag->get_ref<const std::string&>() == tag &&
            translation != entry.end() && translation->is_boolean() && translation->get<bool>()) {
            return true;
        }
    }
    return false;
}

bool is_offered_target(const OrderedJson& catalogs, std::string_view tag) {
    return or_stop(check_offered_target(catalogs, tag));
}

// The exact pass finishes before the looser one starts: with zh-TW listed before zh-CN, "zh-CN"
// finds itself and "zh" finds zh-TW. Only the listed tag is shortened, so "pt-BR" does not match
// "pt-PT".
std::optional<std::string> match_language_variant(const LanguageNamePairs& pairs, std::string_view wanted) {
    for (const auto& [tag, name] : pairs)
        if (tag == wanted) return tag;
    for (const auto& [tag, name] : pairs)
        if (primary_subtag(tag) == wanted) return tag;
    return std::nullopt;
}

Result<std::vector<LanguageEntry>> language_menu_labels_from(std::string_view menu_names, std::string_view locale,
                                                             const std::vector<std::string>& requested,
                                                             std::string_view selected) {
    auto names = TRY(parse_menu_names(menu_names));
    auto found = names.find(locale);
    if (found == names.end()) return fail("no entry found for key");
    const LanguageNamePairs& pairs = found->second;

    // When the selection matches no pair, no row is checked.
    std::optional<std::string> current = match_language_variant(pairs, selected);
    std::vector<std::string> codes;
    codes.reserve(pairs.size());
    auto holds = [&](const std::string& code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
    // With en-GB, en-US and fr listed, a request for fr, en and en-GB gives fr and en-GB, since
    // "en" already resolved to en-GB; the loop after this one then adds en-US.
    for (const auto& wanted : requested) {
        auto match = match_language_variant(pairs, wanted);
        if (match && !holds(*match)) codes.push_back(*match);
    }
    for (const auto& [tag, name] : pairs)
        if (!holds(tag)) codes.push_back(tag);

    std::vector<LanguageEntry> rows;
    rows.reserve(codes.size());
    for (auto& code : codes) {
        auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == code; });
        if (pair == pairs.end()) return fail("known menu target");
        // Compared before the next line moves the code away.
        bool checked = current && *current == code;
        rows.push_back({std::move(code), pair->second, checked});
    }
    return rows;
}

std::vector<LanguageEntry> language_menu_labels(std::string_view locale, const std::vector<std::string>& requested,
                                                std::string_view selected) {
    return or_stop(language_menu_labels_from(LANGUAGE_MENU_NAMES, locale, requested, selected));
}

// The tag must not be a view into these settings, because the assignment and the erase can
// invalidate it.
void remember_target_language(Settings& settings, std::string_view tag) {
    settings.target_language = std::string(tag);
    if (tag == "source") return;
    auto& recent = settings.recent_languages;
    // Erasing before inserting moves a repeated tag to the front: de, fr, ja with "fr" becomes fr,
    // de, ja. A sixth distinct tag pushes out the last one.
    std::erase(recent, tag);
    recent.insert(recent.begin(), std::string(tag));
    if (recent.size() > RECENT_LANGUAGES_MAX) recent.resize(RECENT_LANGUAGES_MAX);
}

void notify_output_language_changed(WindowHost& windows) {
    if (!windows.window_exists("settings")) return;
    (void)windows.dispatch_page_event("settings", PageEvent::OutputLanguageChanged);
}

OutputLanguageEffects output_language_effects(WindowHost& windows, std::function<void()> retitle_tray) {
    // The lambda holds a reference, so the window host must outlive the returned effects.
    return {std::move(retitle_tray), [&windows] { notify_output_language_changed(windows); }};
}

Result<void, OutputLanguageError> set_output_language(std::string_view tag, const OutputLanguageEffects& effects) {
    // "source" skips the catalog check, so that choice parses no language document.
    if (tag != "source" && !is_offered_target(load_language_catalogs(), tag)) {
        return fail(OutputLanguageError{OutputLanguageError::Kind::Unavailable, {}});
    }
    // Loaded afresh so that the write below carries the other settings as they are now stored.
    Settings settings = load_settings();
    remember_target_language(settings, tag);
    if (auto written = write_settings(settings); !written) {
        return fail(OutputLanguageError{OutputLanguageError::Kind::NotSaved, written.error()});
    }
    // Runs only after a successful write, so the tray and page never announce an unsaved choice.
    // The test matters because calling an empty std::function throws.
    if (effects.retitle_tray) effects.retitle_tray();
    if (effects.notify_settings_page) effects.notify_settings_page();
    return {};
}

std::string output_language_failure_text(const OutputLanguageError& error) {
    switch (error.kind) {
        case OutputLanguageError::Kind::Unavailable: return t("language.unavailable");
        case OutputLanguageError::Kind::NotSaved: return settings_save_failed(error.cause);
    }
    return t("language.unavailable");
}

}  // namespace qf
