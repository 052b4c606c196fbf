#pragma once
// Simulated keys on an X display, through the XTest extension, and the modifier keys that
// are down.
//
// Control is the key that carries Control_L (else Control_R). A character is typed with the
// key that gives it unshifted in the keyboard's current group (its layout); when no key does,
// a key code that carries no symbol at all is mapped to the character for the moment (and
// mapped back to nothing once the burst ends), as the core protocol offers no other way to
// type a symbol the layout lacks.
//
// Nothing the user holds is let go on their behalf: a key that is down already is never
// pressed (and so never released) by a simulator, and a character whose key the user holds
// is typed on a spare key instead. Every key a simulator pressed is released when it is
// dropped, whatever failed before.
//
// Only an X display is served: in a Wayland session without one, or without any display,
// every operation fails with the reason, which contains X11_NOT_AVAILABLE_MARKER.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/key_simulator.hpp"
#include "platform/linux/x11_display.hpp"

namespace qf {

// The X keysym that names a character, or none (control characters, surrogates, beyond
// U+10FFFF).
[[nodiscard]] std::optional<unsigned long> x11_keysym_of_character(char32_t character);

struct X11KeyboardConfig {
    // How long a spare key stays mapped to its character after the burst, so the target
    // window looks the key up before the mapping goes back.
    std::chrono::milliseconds spare_key_hold{100};
    // Where to find the display; none: this process's environment.
    std::optional<DisplayEnvironment> environment;
};

class X11Keyboard final : public Keyboard {
public:
    explicit X11Keyboard(X11KeyboardConfig config = {});
    ~X11Keyboard() override;
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    // Opens the display. On failure (no display, Wayland, a display that cannot be opened or
    // has no XTest) the keyboard stays unavailable and every operation fails with this text.
    [[nodiscard]] Status start();

    // Simulators share the keyboard's connection (one call at a time) and may outlive it.
    Result<std::unique_ptr<KeySimulator>> simulator() override;
    // Control, Shift, Alt (also AltGr and Meta) and Super keys that are down now.
    Result<Modifiers> modifiers_down() override;

    struct Shared;

private:
    X11KeyboardConfig m_config;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace qf
