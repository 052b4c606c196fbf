#pragma once
// The global hotkey service on an X11 display: a passive grab of each registered
// combination on the root window.
//
// A combination is grabbed four times, with and without Caps Lock and Num Lock, so the two
// locks do not change what the key does. Holding the keys gives one press: detectable
// auto-repeat is asked for, and presses while the key is still down are dropped. A press
// goes to the handler on the main thread; once it has been handled, the service's thread
// looks at the key (not its modifiers) every poll interval and reports the release from
// that thread when the key is up. The display has its own connection, used by that thread
// alone; registrations are handed to it and waited for. When the display goes away, every
// handled press still gets its release: the held combinations from that thread as it ends,
// one whose press was being handled just then from the main thread right after its press.
//
// Only an X display is served: in a Wayland session without one, or without any display,
// the service is not available, and every registration fails with the reason, which
// contains NOT_AVAILABLE_MARKER.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hotkey.hpp"
#include "platform/linux/x11_display.hpp"

namespace qf {

class MainLoop;

inline constexpr std::string_view HOTKEY_NOT_AVAILABLE_MARKER = X11_NOT_AVAILABLE_MARKER;

// The X keysym of the key (by the character or function it usually has), or none for the
// keys no keysym names apart from another key: IntlRo and IntlYen.
[[nodiscard]] std::optional<unsigned long> x11_keysym(KeyCode key);

struct X11HotkeyConfig {
    // After a press, how often the service looks whether the combination's key is up.
    std::chrono::milliseconds release_poll_interval{50};
    // Where to find the display; none: this process's environment.
    std::optional<DisplayEnvironment> environment;
};

class X11HotkeyService final : public HotkeyService {
public:
    explicit X11HotkeyService(MainLoop& main_loop, X11HotkeyConfig config = {});
    // Lets go of every grab, closes the display and joins the service's thread.
    ~X11HotkeyService() override;
    X11HotkeyService(const X11HotkeyService&) = delete;
    X11HotkeyService& operator=(const X11HotkeyService&) = delete;

    // Opens the display and starts the service's thread. On failure (no display, Wayland,
    // a display that cannot be opened, no thread) the service stays unavailable and every
    // registration fails with this same text.
    [[nodiscard]] Status start();

    void set_handler(HotkeyHandler handler) override;
    // Fails with a text containing HOTKEY_TAKEN_MARKER when another client holds the
    // combination (the server refuses the grab) or it is registered here already; with
    // the reason when the service is not available or the key has no key code here.
    Status register_hotkey(const Hotkey& hotkey) override;
    Status unregister_hotkey(const Hotkey& hotkey) override;
    bool is_registered(const Hotkey& hotkey) override;

    struct Core;  // shared with the service's thread and with presses posted to the main loop

private:
    std::shared_ptr<Core> m_core;
};

}  // namespace qf
