#pragma once
// The output-language data: the presentation document, the capability catalog and the
// localized names of the served variants (all embedded), the rows of the output-language
// menus, and the operation behind every output-language choice.
//
// The documents are parsed anew on every call; nothing is kept. A malformed embedded
// document is a defect of the build: the public operations then stop the program.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qf {

struct Settings;
class WindowHost;

// The embedded documents' text.
extern const std::string_view LANGUAGE_PRESENTATION;  // schema "language-presentation.v1"
extern const std::string_view LANGUAGE_CATALOG;       // schema "language-catalog.v1"
extern const std::string_view LANGUAGE_MENU_NAMES;    // UI locale -> [[tag, name], ...]

inline constexpr std::size_t RECENT_LANGUAGES_MAX = 5;

// One row of an output-language menu.
struct LanguageEntry {
    std::string code;  // a tag, or "source" in the row that callers add
    std::string label;
    bool checked = false;
    bool operator==(const LanguageEntry&) const = default;
};

// [tag, name] pairs of one UI locale, in that locale's collation order.
using LanguageNamePairs = std::vector<std::pair<std::string, std::string>>;

// The text before the first "-" (the whole text without one).
[[nodiscard]] std::string_view primary_subtag(std::string_view tag);

// The presentation document with `translation_target_variants` set to the served variants
// (the catalog's variants less every unserved tag or base). Fails with "language
// presentation: ...", "language capabilities: ..." or "target variants".
[[nodiscard]] Result<OrderedJson> load_language_catalogs_from(std::string_view presentation,
                                                             std::string_view catalog);
// The same from the embedded documents; the reply of the `language_catalog` command.
[[nodiscard]] OrderedJson load_language_catalogs();

// Whether the tag may become the output language: a served variant, or an entry offered
// for translation. Fails with "target variants" or "catalog entries" on a malformed value.
[[nodiscard]] Result<bool> check_offered_target(const OrderedJson& catalogs, std::string_view tag);
[[nodiscard]] bool is_offered_target(const OrderedJson& catalogs, std::string_view tag);

// The pair whose tag equals `wanted`, else the first whose primary subtag equals it.
[[nodiscard]] std::optional<std::string> match_language_variant(const LanguageNamePairs& pairs,
                                                                std::string_view wanted);

// Every pair of the locale as a row: the matches of `requested` first, then the rest in
// list order; the row matching `selected` checked. Fails with "language menu labels: ...",
// "no entry found for key" (unknown locale) or "known menu target".
[[nodiscard]] Result<std::vector<LanguageEntry>> language_menu_labels_from(std::string_view menu_names,
                                                                          std::string_view locale,
                                                                          const std::vector<std::string>& requested,
                                                                          std::string_view selected);
[[nodiscard]] std::vector<LanguageEntry> language_menu_labels(std::string_view locale,
                                                              const std::vector<std::string>& requested,
                                                              std::string_view selected);

// Makes `tag` the output language in memory; a tag other than "source" also goes first in
// the recent list, which keeps RECENT_LANGUAGES_MAX entries without repeats of it.
void remember_target_language(Settings& settings, std::string_view tag);

// What a saved choice refreshes besides settings.json. Either may be empty.
struct OutputLanguageEffects {
    std::function<void()> retitle_tray;          // the tray's texts, rows and check marks
    std::function<void()> notify_settings_page;  // "output-language-changed" in the settings window
};

// Dispatches "output-language-changed" into the settings window when it exists; a failed
// dispatch is dropped.
void notify_output_language_changed(WindowHost& windows);

// The effects in a running program: the given tray re-title, and the settings page told
// through the window host.
[[nodiscard]] OutputLanguageEffects output_language_effects(WindowHost& windows, std::function<void()> retitle_tray);

// Why an output-language choice failed.
struct OutputLanguageError {
    enum class Kind {
        Unavailable,  // neither "source" nor a tag offered as an output language
        NotSaved,     // settings.json could not be written
    };
    Kind kind = Kind::Unavailable;
    std::string cause;  // NotSaved: the settings writer's text, for the log only

    bool operator==(const OutputLanguageError&) const = default;
};

// Checks the tag ("source" or an offered target), saves it as the output language with the
// recent list, then runs the effects. A failure runs no effect. Runs on the main thread.
[[nodiscard]] Result<void, OutputLanguageError> set_output_language(std::string_view tag,
                                                                    const OutputLanguageEffects& effects);

// The user's text of a failed choice: the text of "language.unavailable" for a refused
// tag; for a failed write, settings_save_failed of the cause (which logs it), so no
// technical text or path reaches the user.
[[nodiscard]] std::string output_language_failure_text(const OutputLanguageError& error);

}  // namespace qf
