#pragma once
// The global hotkey service: key combinations that reach the program whichever window has
// the keyboard focus.
//
// A combination is registered without auto-repeat, so holding it gives one press. Every
// press and release of a registered combination goes to the one handler: presses on the
// main thread, releases on the service's own watcher thread. A registration refused
// because another program holds the combination fails with a text that contains
// HOTKEY_TAKEN_MARKER.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qf {

inline constexpr std::string_view HOTKEY_TAKEN_MARKER = "HotKey already registered";

enum class Modifier : std::uint8_t { Alt = 1 << 0, Control = 1 << 1, Shift = 1 << 2, Super = 1 << 3 };

class Modifiers {
public:
    constexpr Modifiers() = default;
    constexpr Modifiers(std::initializer_list<Modifier> list) {
        for (Modifier m : list) m_bits |= static_cast<std::uint8_t>(m);
    }
    [[nodiscard]] constexpr bool has(Modifier m) const { return (m_bits & static_cast<std::uint8_t>(m)) != 0; }
    [[nodiscard]] constexpr bool empty() const { return m_bits == 0; }
    constexpr void add(Modifier m) { m_bits |= static_cast<std::uint8_t>(m); }
    constexpr bool operator==(const Modifiers&) const = default;

private:
    std::uint8_t m_bits = 0;
};

// The keys a combination can end in, named by their KeyboardEvent code values. Modifier
// keys themselves are not among them: a combination always ends in an ordinary key.
#define QF_HOTKEY_KEYS(X)                                                                                  \
    X(Backquote) X(Backslash) X(BracketLeft) X(BracketRight) X(Comma) X(Equal) X(IntlBackslash) X(IntlRo)  \
    X(IntlYen) X(Minus) X(Period) X(Quote) X(Semicolon) X(Slash)                                           \
    X(Digit0) X(Digit1) X(Digit2) X(Digit3) X(Digit4) X(Digit5) X(Digit6) X(Digit7) X(Digit8) X(Digit9)    \
    X(KeyA) X(KeyB) X(KeyC) X(KeyD) X(KeyE) X(KeyF) X(KeyG) X(KeyH) X(KeyI) X(KeyJ) X(KeyK) X(KeyL) X(KeyM) \
    X(KeyN) X(KeyO) X(KeyP) X(KeyQ) X(KeyR) X(KeyS) X(KeyT) X(KeyU) X(KeyV) X(KeyW) X(KeyX) X(KeyY) X(KeyZ) \
    X(Backspace) X(CapsLock) X(ContextMenu) X(Enter) X(Space) X(Tab)                                        \
    X(Convert) X(KanaMode) X(Lang1) X(Lang2) X(NonConvert)                                                  \
    X(Delete) X(End) X(Help) X(Home) X(Insert) X(PageDown) X(PageUp)                                        \
    X(ArrowDown) X(ArrowLeft) X(ArrowRight) X(ArrowUp)                                                      \
    X(NumLock) X(Numpad0) X(Numpad1) X(Numpad2) X(Numpad3) X(Numpad4) X(Numpad5) X(Numpad6) X(Numpad7)      \
    X(Numpad8) X(Numpad9) X(NumpadAdd) X(NumpadComma) X(NumpadDecimal) X(NumpadDivide) X(NumpadEnter)       \
    X(NumpadEqual) X(NumpadMultiply) X(NumpadSubtract)                                                      \
    X(Escape) X(F1) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9) X(F10) X(F11) X(F12) X(F13) X(F14)      \
    X(F15) X(F16) X(F17) X(F18) X(F19) X(F20) X(F21) X(F22) X(F23) X(F24) X(PrintScreen) X(ScrollLock)     \
    X(Pause)                                                                                                \
    X(BrowserBack) X(BrowserFavorites) X(BrowserForward) X(BrowserHome) X(BrowserRefresh) X(BrowserSearch) \
    X(BrowserStop) X(LaunchApp1) X(LaunchApp2) X(LaunchMail) X(MediaPlayPause) X(MediaSelect) X(MediaStop) \
    X(MediaTrackNext) X(MediaTrackPrevious) X(AudioVolumeDown) X(AudioVolumeMute) X(AudioVolumeUp)

enum class KeyCode : std::uint16_t {
#define QF_HOTKEY_KEY_ENUM(name) name,
    QF_HOTKEY_KEYS(QF_HOTKEY_KEY_ENUM)
#undef QF_HOTKEY_KEY_ENUM
};

inline constexpr int KEY_CODE_COUNT = 0
#define QF_HOTKEY_KEY_COUNT(name) +1
    QF_HOTKEY_KEYS(QF_HOTKEY_KEY_COUNT)
#undef QF_HOTKEY_KEY_COUNT
    ;

// The key's code value, e.g. "KeyD" or "Space".
[[nodiscard]] std::string_view key_code_name(KeyCode key);

struct Hotkey {
    Modifiers modifiers;
    KeyCode key = KeyCode::Space;
    bool operator==(const Hotkey&) const = default;
};

// Parses the text form: tokens joined by "+", each trimmed of blanks and compared without
// regard to case. Modifier words: Alt/Option, Ctrl/Control, Shift, Super/Cmd/Command and
// CmdOrCtrl/CmdOrControl/CommandOrCtrl/CommandOrControl (Control here). Any other token is
// the key: a code value ("KeyD", "Space") or a short alias (one letter, digit or
// punctuation character, Esc, Return, Up, Down, Left, Right). The key is the last token;
// an empty token, a token after the key or no key at all is an error.
[[nodiscard]] Result<Hotkey> parse_hotkey_text(std::string_view text);

// The text form that parse_hotkey_text reads back: modifiers as Ctrl, Alt, Shift, Super in
// that order, then the key's code value ("Ctrl+Alt+Space").
[[nodiscard]] std::string format_hotkey(const Hotkey& hotkey);

// The built-in talk key, Ctrl+Alt+Space.
inline constexpr Hotkey DEFAULT_HOTKEY{{Modifier::Control, Modifier::Alt}, KeyCode::Space};

enum class HotkeyState { Pressed, Released };

using HotkeyHandler = std::function<void(const Hotkey& hotkey, HotkeyState state)>;

class HotkeyService {
public:
    virtual ~HotkeyService() = default;

    // Installs the handler for every event of every registered combination. Set once,
    // while the application is built, before anything is registered.
    virtual void set_handler(HotkeyHandler handler) = 0;

    // Registers the combination without auto-repeat. Fails with the system's text; a
    // combination held elsewhere (another program, or already registered here) fails with
    // a text containing HOTKEY_TAKEN_MARKER.
    [[nodiscard]] virtual Status register_hotkey(const Hotkey& hotkey) = 0;
    [[nodiscard]] virtual Status unregister_hotkey(const Hotkey& hotkey) = 0;
    [[nodiscard]] virtual bool is_registered(const Hotkey& hotkey) = 0;
};

}  // namespace qf
