#pragma once
// The talk key's commands: change it, tell the page what to show for it, and the
// route-managed change that this platform does not offer.
//
// Lock order: the current talk key's lock before HOTKEY_FAILURE_TEXT.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "state/app.hpp"

namespace qf {

// The reply of `hotkey_status`.
struct HotkeyStatus {
    std::string route;    // "native" on this platform
    std::string display;  // the talk key to show on the key button, or ""
    std::string detail;   // a warning for the line under it, or ""
    std::string command;  // what a user binds by hand on a manual route, else ""
    bool operator==(const HotkeyStatus&) const = default;
};

// {route, display, detail, command, keyboard_help: false}.
[[nodiscard]] Json hotkey_status_json(const HotkeyStatus& status);

// `set_hotkey`: parses `raw`, refuses a protected combination, then, holding the current
// talk key's lock: registers the new key, stores `raw` in settings.json and releases the
// old key, undoing the steps already taken when a later one fails, so after a refusal the
// old key still works and settings.json holds its text again. Success makes the new key
// current, clears the start-up's failure message and re-titles the tray. Setting the
// current, registered key again changes nothing but that message. Refusals:
// "error.hotkey_unparsable" with {raw}, "hotkey.protected", "hotkey.taken" with {key} = raw
// (another program holds it; logged "hotkey.taken: <cause>"), "hotkey.failed" (logged).
[[nodiscard]] Result<void, std::string> set_hotkey(App& app, std::string_view raw);

// `hotkey_status`: a registered key shows its stored text (or, when that text does not
// name the key in use, the key's own text); an unregistered one shows nothing, with the
// start-up's failure message, or else "hotkey.not_bound", as detail.
[[nodiscard]] HotkeyStatus hotkey_status(App& app);

// A shell command that runs `program` with the argument "toggle": the path in single
// quotes, each single quote in it written as '\''.
[[nodiscard]] std::string manual_toggle_command(std::string_view program);

// `configure_hotkey`: the rejection text, "hotkey.system_hint". Nothing else happens.
[[nodiscard]] std::string configure_hotkey();

}  // namespace qf
