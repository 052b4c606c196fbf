#pragma once
// How the talk key reaches the program. This program registers it with the system, so its
// route is always native; the others name the ways other desktops deliver the key.

#include <cstdint>
#include <string_view>

namespace qf {

enum class HotkeyRoute : std::uint8_t { Native = 0, Portal = 1, Device = 2, Manual = 3 };

// "native", "portal", "device", "manual".
[[nodiscard]] std::string_view hotkey_route_json(HotkeyRoute route);

// The route of this program: native.
[[nodiscard]] HotkeyRoute hotkey_route();

}  // namespace qf
