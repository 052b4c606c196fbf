#pragma once
// Simulated key presses sent to the window that has the keyboard focus, and the state of the
// keyboard's modifier keys.

#include <memory>

#include "base/result.hpp"
#include "platform/hotkey.hpp"

namespace qf {

// One burst of simulated keys. Dropping it releases every key it still holds down, so a
// burst that fails half way never leaves a key pressed.
class KeySimulator {
public:
    virtual ~KeySimulator() = default;

    [[nodiscard]] virtual Status press_control() = 0;
    [[nodiscard]] virtual Status release_control() = 0;
    // Presses and releases the key that types `character` on the keyboard layout of the
    // foreground window's thread; when that layout has no such key, sends the character as
    // a Unicode key event instead.
    [[nodiscard]] virtual Status click_character(char32_t character) = 0;
};

class Keyboard {
public:
    virtual ~Keyboard() = default;

    // A simulator with the platform's default settings.
    [[nodiscard]] virtual Result<std::unique_ptr<KeySimulator>> simulator() = 0;

    // The modifier keys that are down now (physically, whatever window has the focus).
    [[nodiscard]] virtual Result<Modifiers> modifiers_down() = 0;
};

}  // namespace qf
