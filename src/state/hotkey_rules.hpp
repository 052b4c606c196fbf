#pragma once
// What the start-up and the talk-key commands share about the talk key: the combinations
// that may never become it, and the message of a registration that failed at start.

#include <array>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "platform/hotkey.hpp"

namespace qf {

// With exactly Ctrl, or exactly Ctrl and Shift, these letters are the everyday shortcuts of
// other programs (select all, copy, find, new, open, print, quit, save, paste, close, cut,
// undo, redo, ...): holding one to talk would also trigger it.
inline constexpr std::array<KeyCode, 15> PROTECTED_HOTKEY_KEYS = {
    KeyCode::KeyA, KeyCode::KeyC, KeyCode::KeyF, KeyCode::KeyN, KeyCode::KeyO, KeyCode::KeyP, KeyCode::KeyQ, KeyCode::KeyR,
    KeyCode::KeyS, KeyCode::KeyT, KeyCode::KeyV, KeyCode::KeyW, KeyCode::KeyX, KeyCode::KeyY, KeyCode::KeyZ,
};

// Modifiers exactly {Ctrl} or {Ctrl, Shift} and a key of PROTECTED_HOTKEY_KEYS.
[[nodiscard]] bool is_protected_hotkey(const Hotkey& hotkey);

// The translated message of a talk-key registration that failed at start; none at start
// and again after a successful change of the key. Lock order: the current talk key's lock
// before this one.
extern Guarded<std::optional<std::string>> HOTKEY_FAILURE_TEXT;

}  // namespace qf
