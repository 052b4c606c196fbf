#pragma once
// The tray icon and its menu, and the program's one menu-event handler.

#include <string>

#include "base/result.hpp"

namespace qf {

struct App;

inline constexpr const char* TRAY_ICON_ID = "quillfen";
// A popup row that makes its tag the output language: "lang:" and the tag.
inline constexpr std::string_view LANGUAGE_ITEM_PREFIX = "lang:";

// Builds the menu and the tray icon, and installs on_tray_menu_event as the handler of
// every menu event. Fails with the menu service's error.
[[nodiscard]] Status build_tray_menu(App& app);

// Sets the texts of the tray's rows in the current UI locale (each failure is logged as
// "tray menu retitle incomplete"), then refreshes the account rows and tells the settings
// page and the tray that the quota may have changed. Without a tray it does nothing.
void retitle_tray_menu(App& app);

// The chosen item's id, matched byte for byte. "quit" ends the event loop with exit code 0;
// "lang:<tag>" makes the tag the output language (a failure shows its translated text on
// the HUD for 3 s). Any other id is ignored.
void on_tray_menu_event(App& app, const std::string& id);

}  // namespace qf
