#pragma once
// The settings page's commands for the settings record, the output language, start at
// login and accessibility. Each failure the page sees is one translated text.

#include <memory>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "state/app.hpp"
#include "state/autostart.hpp"
#include "state/settings.hpp"

namespace qf {

class Menu;

// The settings record as the page reads it, keys in file order.
[[nodiscard]] OrderedJson settings_json(const Settings& settings);

// `get_settings`: the stored record (the defaults without a readable file).
[[nodiscard]] Settings get_settings();

// `save_settings`: writes the page's record, except the fields other operations own, which
// keep their stored values: the talk key (set_hotkey), autostart (set_autostart), the
// output language and its recent list (set_output_language) and the migration flag. A
// changed `ui_locale` becomes the current UI locale and re-titles the tray; the record's
// history retention is applied at once. Failure: "settings.save_failed" (logged with the
// cause).
[[nodiscard]] Result<void, std::string> save_settings(App& app, const Settings& incoming);

// `choose_output_language`: set_output_language with the tag; the translated
// "language.unavailable" or "settings.save_failed".
[[nodiscard]] Result<void, std::string> choose_output_language(App& app, std::string_view tag);

// The most recent language picker; holding it keeps its rows alive until the user chooses.
extern Guarded<std::shared_ptr<Menu>> LANGUAGE_PICKER_MENU;

// `open_language_picker`, on the main thread: pops up over the settings window a menu of
// "lang:source" and one "lang:<tag>" row per output language of the current UI locale,
// the stored choice checked. No settings window: the text of "language.unavailable"; the
// menu service's failure: its own text. The choice arrives later as a menu event.
[[nodiscard]] Result<void, std::string> open_language_picker(App& app);

// `set_autostart`: turns start at login on or off through the system, checks that it took,
// and stores the state read back in settings.json; answers with that state. Failures:
// "general.autostart_off_in_settings" (the user turned the program off in the system's
// startup settings), "general.system_refused", "settings.save_failed".
[[nodiscard]] Result<bool, std::string> set_autostart(const AutostartServices& autostart, bool on);

// `autostart_state`: whether autostart is in effect now.
[[nodiscard]] bool autostart_state(const AutostartServices& autostart);

}  // namespace qf
