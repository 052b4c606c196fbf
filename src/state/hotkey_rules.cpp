/*
 * Tests a key combination against a fixed list and defines the shared, lock-guarded failure text.
 */
#include "state/hotkey_rules.hpp"

#include <algorithm>

namespace qf {

Guarded<std::optional<std::string>> HOTKEY_FAILURE_TEXT;

bool is_protected_hotkey(const Hotkey& hotkey) {
    // The whole modifier set is compared: Ctrl+Shift+C is protected, Ctrl+Alt+C is not.
    const bool plain_ctrl = hotkey.modifiers == Modifiers{Modifier::Control} ||
                            hotkey.modifiers == Modifiers{Modifier::Control, Modifier::Shift};
    return plain_ctrl &&
           std::find(PROTECTED_HOTKEY_KEYS.begin(), PROTECTED_HOTKEY_KEYS.end(), hotkey.key) != PROTECTED_HOTKEY_KEYS.end();
}

}  // namespace qf
