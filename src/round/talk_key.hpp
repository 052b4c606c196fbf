#pragma once
// The talk key: which combination it is, what its press and release do, and what a later
// launch of the program does ("toggle" starts or stops dictation, anything else opens the
// settings window); with the small helpers of the talk-key commands and the start-up.
//
// Lock order: current_hotkey before the commands' registration-failure text. It is held only
// to compare or copy the key, never while a round starts or ends.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "platform/hotkey.hpp"
#include "round/round_control.hpp"
#include "state/app.hpp"
#include "state/hotkey_route.hpp"
#include "state/settings.hpp"

namespace qf {

// The talk key's text form read as a hotkey; none when it is not valid (see
// parse_hotkey_text for the form).
[[nodiscard]] std::optional<Hotkey> parse_hotkey(std::string_view text);

// The talk key the stored settings name: their "hotkey" text, or the built-in
// Ctrl+Alt+Space when that text does not parse (the file stays as it is).
[[nodiscard]] Hotkey hotkey_from_settings();

// The process's current talk key, made at first use by hotkey_from_settings and replaced
// only by a successful change of the key.
[[nodiscard]] Guarded<Hotkey>& current_hotkey();

// The hotkey service's handler: an event of the current talk key presses or releases (a
// press on the main thread, a release on the service's watcher thread); an event of any
// other combination is ignored, and so is every event while the key's lock is poisoned.
// Each notes in RoundState whether the talk key is down (any release counts as up).
void on_global_shortcut(App& app, const Hotkey& hotkey, HotkeyState state, const RoundConfig& config = {});

// A later launch of the program, with its arguments (the program path first) and working
// folder (not used): any argument "toggle" stops a live round's recording or starts one;
// otherwise the settings window opens.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& working_dir,
                        const RoundConfig& config = {});

// Whether persist_hotkey writes the given text into the settings' hotkey field.
enum class HotkeyField { Replace, Keep };

// Writes a copy of `settings`, its hotkey replaced by `text` or kept; the settings writer's
// error text unchanged on failure.
[[nodiscard]] Status persist_hotkey(const Settings& settings, std::string_view text, HotkeyField field);

// `first`, or `first`, "; " and `second`.
[[nodiscard]] std::string join_error_texts(std::string_view first, const std::optional<std::string>& second);

// Whether a registration failure says another program holds the combination: the text holds
// "HotKey already registered", exactly in that case.
[[nodiscard]] bool hotkey_already_registered(std::string_view error_text);

}  // namespace qf
