/*
 * Gives each talk-key route its JSON word and reports a constant route.
 */
#include "state/hotkey_route.hpp"

namespace qf {

std::string_view hotkey_route_json(HotkeyRoute route) {
    switch (route) {
        case HotkeyRoute::Native: return "native";
        case HotkeyRoute::Portal: return "portal";
        case HotkeyRoute::Device: return "device";
        case HotkeyRoute::Manual: return "manual";
    }
    // Reached only by a value outside the four enumerators.
    return "native";
}

HotkeyRoute hotkey_route() { return HotkeyRoute::Native; }

}  // namespace qf
