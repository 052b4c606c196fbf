#pragma once
// The tray icon and its menu, and the program's one menu-event handler.

#include <string>

#include "base/result.hpp"

namespace qf {

struct App;

inline constexpr const char* TRAY_ICON_ID = "quillfen";

// Builds the menu and the tray icon, and installs on_tray_menu_event as the handler of
// every menu event. Fails with the menu service's error.
[[nodiscard]] Status build_tray_menu(App& app);

// The chosen item's id, matched byte for byte. "quit" ends the event loop with exit code 0.
void on_tray_menu_event(App& app, const std::string& id);

}  // namespace qf
