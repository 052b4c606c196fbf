/*
 * Parses the embedded text catalogs, maps language tags onto supported codes and looks up keys in
 * the current locale. The catalogs and the current locale are function-local statics, each built
 * on first use. A lookup through t first copies the locale out under its lock and then searches
 * the catalogs, which need no lock because they are constant once built. The first use of the
 * current locale loads the settings and may ask the platform list, so install_ui_languages has to
 * come earlier to affect it.
 */
#include "state/i18n.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "state/log.hpp"
#include "state/settings.hpp"
#include "base/build_config.hpp"
#include "base/embedded.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace qf {

namespace {

// Copies the stretches between matches and puts the value in place of each match. The needle must
// not be empty: an empty one would match at the same position for ever. Both callers pass a
// non-empty needle.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view value) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (auto at = text.find(needle, from); at != std::string_view::npos; at = text.find(needle, from)) {
        out.append(text, from, at - from);
        out.append(value);
        from = at + needle.size();
    }
    out.append(text, from);
    return out;
}

// Null until install_ui_languages is called, which means the system's own list.
std::atomic<UiLanguages*> g_ui_languages{nullptr};

UiLanguages& installed_ui_languages() {
    UiLanguages* languages = g_ui_languages.load();
    return languages ? *languages : system_ui_languages();
}

// Created on first use, concurrent first users waiting for the one initialisation.
Guarded<std::string>& locale_cell() {
    // init_ui_locale must not reach this function again, since re-entering the initialisation of a
    // static is undefined behaviour.
    static Guarded<std::string> cell(init_ui_locale());
    return cell;
}

// The result never changes after it is built, so the pointers ui_catalog hands out stay valid
// while the program runs.
const UiCatalogs& catalogs() {
    static const UiCatalogs built = build_ui_catalogs();
    return built;
}

}  // namespace

std::vector<UiCatalogRow> embedded_ui_catalog_rows() {
    std::vector<UiCatalogRow> rows;
    rows.reserve(SUPPORTED_UI_LOCALES.size());
    for (std::string_view locale : SUPPORTED_UI_LOCALES) {
        if (auto text = embedded_data("ui/" + std::string(locale) + ".json")) rows.push_back({locale, *text});
    }
    return rows;
}

Result<UiCatalog> parse_ui_catalog(std::string_view text, std::string_view support_host) {
    auto parsed = TRY(parse_json(text));
    if (!parsed.is_object()) return fail("the document is not an object");
    UiCatalog catalog;
    catalog.reserve(parsed.size());
    for (auto& [key, value] : parsed.items()) {
        // One value that is not a string rejects the whole catalog, not just its key.
        if (!value.is_string()) return fail("the value of \"" + key + "\" is not a string");
        const auto& entry = value.get_ref<const std::string&>();
        catalog.emplace(key, replace_all(entry, SUPPORT_HOST_TOKEN, support_host));
    }
    return catalog;
}

Result<UiCatalogs> build_ui_catalogs_from(std::span<const UiCatalogRow> rows, std::string_view support_host) {
    UiCatalogs built;
    built.reserve(SUPPORTED_UI_LOCALES.size());
    for (const auto& row : rows) {
        auto catalog = TRY_PREFIXED("locale " + std::string(row.locale) + " is not valid JSON: ",
                                    parse_ui_catalog(row.text, support_host));
        // With two rows for the same locale the later one replaces the earlier one entirely; their
        // keys are not merged.
        built.insert_or_assign(std::string(row.locale), std::move(catalog));
    }
    return built;
}

UiCatalogs build_ui_catalogs() {
    auto rows = embedded_ui_catalog_rows();
    auto built = build_ui_catalogs_from(rows, build::SUPPORT_HOST);
    if (!built) fatal_stop(built.error());
    UiCatalogs out;
    out.swap(*built);  // not a move out of the expected: g++ 12 then warns falsely
    return out;
}

const UiCatalog* ui_catalog(std::string_view locale) {
    const auto& all = catalogs();
    // TextHash and std::equal_to<> are transparent, so the search takes the string_view without
    // building a std::string.
    auto it = all.find(locale);
    return it == all.end() ? nullptr : &it->second;
}

std::string lookup_translation(std::string_view locale, std::string_view key) {
    const auto& all = catalogs();
    // An unknown locale and a known one that lacks the key both go on to the default catalog.
    if (auto it = all.find(locale); it != all.end()) {
        if (auto text = it->second.find(key); text != it->second.end()) return text->second;
    }
    if (auto it = all.find(DEFAULT_UI_LOCALE); it != all.end()) {
        if (auto text = it->second.find(key); text != it->second.end()) return text->second;
    }
    return std::string(key);
}

std::string t(std::string_view key) { return lookup_translation(current_ui_locale(), key); }

std::string fill_placeholder(std::string_view text, std::string_view name, std::string_view value) {
    // The braces keep the needle non-empty even for an empty name, as replace_all requires.
    std::string needle;
    needle.reserve(name.size() + 2);
    needle.append("{").append(name).append("}");
    return replace_all(text, needle, value);
}

std::string t_with(std::string_view key, std::string_view name, std::string_view value) {
    return fill_placeholder(t(key), name, value);
}

// Tries an exact match first, then the Chinese rules, then the primary subtag. For example
// "zh_Hant_HK" becomes "zh-hant-hk", matches no code exactly, has "hant" as its second subtag and
// gives "zh-TW"; "fr-CA" gives "fr". The returned views point to static text, never to the local
// strings.
std::string_view normalize_locale_tag(std::string_view tag) {
    std::string valid = utf8_lossy(tag);
    std::string dashed(trim_white_space(valid));
    for (char& c : dashed)
        if (c == '_') c = '-';
    if (dashed.empty()) return DEFAULT_UI_LOCALE;
    std::string lowered = ascii_lowered(dashed);
    for (std::string_view code : SUPPORTED_UI_LOCALES) {
        if (lowered == ascii_lowered(code)) return code;
    }
    std::string_view primary(lowered);
    std::string_view rest;
    if (auto dash = primary.find('-'); dash != std::string_view::npos) {
        rest = primary.substr(dash + 1);
        primary = primary.substr(0, dash);
    }
    if (primary == "zh") {
        if (lowered.find('-') == std::string::npos) return "zh-CN";
        // Only the subtag right after "zh" counts, so "zh-sg" gives "zh-CN".
        std::string_view second = rest.substr(0, rest.find('-'));
        if (second == "hant" || second == "tw" || second == "hk" || second == "mo") return "zh-TW";
        return "zh-CN";
    }
    for (std::string_view code : SUPPORTED_UI_LOCALES) {
        if (primary == ascii_lowered(code)) return code;
    }
    // "in" is the former ISO 639 code for Indonesian, which some systems still report.
    if (primary == "in") return "id";
    return DEFAULT_UI_LOCALE;
}

std::string_view resolve_ui_locale(std::string_view setting, UiLanguages& languages) {
    // The comparison is case-sensitive: "System" is treated as a tag and ends at the default
    // locale.
    if (setting != "system") return normalize_locale_tag(setting);
    auto preferred = languages.preferred_ui_languages();
    if (!preferred) return DEFAULT_UI_LOCALE;
    for (const auto& name : *preferred) {
        // The first non-empty name decides even when it is unsupported: with "sv" before "de" the
        // result is the default, not "de".
        if (!name.empty()) return normalize_locale_tag(name);
    }
    return DEFAULT_UI_LOCALE;
}

std::string_view resolve_ui_locale(std::string_view setting) {
    return resolve_ui_locale(setting, installed_ui_languages());
}

// Only the address is stored, so the object must outlive every later resolution of "system".
void install_ui_languages(UiLanguages& languages) { g_ui_languages.store(&languages); }

std::string init_ui_locale() { return std::string(resolve_ui_locale(load_settings().ui_locale)); }

std::string current_ui_locale() {
    auto guard = locale_cell().lock();
    if (guard.poisoned()) return std::string(DEFAULT_UI_LOCALE);
    return *guard;
}

void set_ui_locale(std::string_view setting) {
    // On first use this also resolves the saved setting, before the new value replaces it.
    auto& cell = locale_cell();
    // Resolved before the lock is taken: it may ask the platform, which is no work for under a lock.
    std::string resolved(resolve_ui_locale(setting));
    auto guard = cell.lock();
    if (guard.poisoned()) return;
    *guard = std::move(resolved);
}

std::string settings_save_failed(std::string_view error) {
    log_line("settings.save_failed: " + std::string(error));
    return t("settings.save_failed");
}

void poison_ui_locale_for_test() { locale_cell().poison_for_test(); }
void clear_ui_locale_poison_for_test() { locale_cell().clear_poison_for_test(); }

}  // namespace qf
