#pragma once
// UI texts: the 14 embedded catalogs, the lookup of a key in the current UI locale, and the
// current UI locale itself.
//
// Lookups fall back from the locale's catalog to the zh-CN catalog and then to the key
// itself, so they never fail. The catalogs are parsed once, on first use. The current
// locale is created on first use from settings.json's `ui_locale`; its lock is held only
// while the code is copied out or replaced.

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "platform/ui_languages.hpp"

namespace qf {

inline constexpr std::array<std::string_view, 14> SUPPORTED_UI_LOCALES = {
    "zh-CN", "zh-TW", "en", "de", "es", "fr", "id", "it", "ja", "ko", "pt", "ru", "th", "vi"};
inline constexpr std::string_view DEFAULT_UI_LOCALE = "zh-CN";

// Stands in the catalog files for the support site's host, a build setting; replaced when
// the catalogs are parsed.
inline constexpr std::string_view SUPPORT_HOST_TOKEN = "%SUPPORT_HOST%";

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Key -> text of one locale.
using UiCatalog = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
// Locale code -> its catalog.
using UiCatalogs = std::unordered_map<std::string, UiCatalog, TextHash, std::equal_to<>>;

struct UiCatalogRow {
    std::string_view locale;
    std::string_view text;
};

// The embedded catalog files in the order of SUPPORTED_UI_LOCALES; a locale without a file
// has no row (its lookups fall back to zh-CN).
[[nodiscard]] std::vector<UiCatalogRow> embedded_ui_catalog_rows();

// One catalog document: a JSON object whose values are all strings, nothing but white space
// after it. The support-host token is replaced by `support_host`.
[[nodiscard]] Result<UiCatalog> parse_ui_catalog(std::string_view text, std::string_view support_host);

// Parses every row; the first row that does not parse gives
// "locale <code> is not valid JSON: <fault>".
[[nodiscard]] Result<UiCatalogs> build_ui_catalogs_from(std::span<const UiCatalogRow> rows,
                                                        std::string_view support_host);

// The embedded catalogs with the build's support host. A catalog that does not parse is a
// defect of the build: the program stops.
[[nodiscard]] UiCatalogs build_ui_catalogs();

// The catalog of a locale (building the catalogs on first use), or null.
[[nodiscard]] const UiCatalog* ui_catalog(std::string_view locale);

// The key's text in the locale, else in zh-CN, else the key itself.
[[nodiscard]] std::string lookup_translation(std::string_view locale, std::string_view key);

// The key's text in the current UI locale.
[[nodiscard]] std::string t(std::string_view key);

// Replaces every "{name}" in the text by value, scanning left to right; inserted values are
// never scanned again.
[[nodiscard]] std::string fill_placeholder(std::string_view text, std::string_view name, std::string_view value);

// t(key) with fill_placeholder(name, value).
[[nodiscard]] std::string t_with(std::string_view key, std::string_view name, std::string_view value);

// Maps any language tag onto one of SUPPORTED_UI_LOCALES (the result points into it).
[[nodiscard]] std::string_view normalize_locale_tag(std::string_view tag);

// A settings value ("system" exactly, or a tag) -> a UI locale code. "system" asks the
// platform for the preferred UI languages and takes the first.
[[nodiscard]] std::string_view resolve_ui_locale(std::string_view setting);
[[nodiscard]] std::string_view resolve_ui_locale(std::string_view setting, UiLanguages& languages);

// Chooses the platform list behind "system" (tests install a fake); call it before the first
// resolution. Without it the system's list is used.
void install_ui_languages(UiLanguages& languages);

// The initial current locale: the resolved `ui_locale` of a fresh load of the settings.
[[nodiscard]] std::string init_ui_locale();

// A copy of the current UI locale; "zh-CN" when its lock is poisoned.
[[nodiscard]] std::string current_ui_locale();

// Replaces the current UI locale by the resolution of the setting; a poisoned lock leaves
// it unchanged.
void set_ui_locale(std::string_view setting);

// Logs "settings.save_failed: <error>" and returns the text of "settings.save_failed".
[[nodiscard]] std::string settings_save_failed(std::string_view error);

// Test hooks on the current UI locale's lock.
void poison_ui_locale_for_test();
void clear_ui_locale_poison_for_test();

}  // namespace qf
