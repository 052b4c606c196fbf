#include "platform/linux/x11_key_simulator.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/guarded.hpp"

// Xlib last: its macros (Status, None, True, ...) would clash with the names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace qf {

namespace {

const std::string NOT_AVAILABLE_PREFIX = "simulated keys are " + std::string(X11_NOT_AVAILABLE_MARKER) + ": ";

using KeyBits = std::array<char, 32>;

// The keyboard's symbols as the server has them now (the client's copy can be stale), freed
// when dropped.
class KeyMap {
public:
    explicit KeyMap(Display* display)
        : m_xkb(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
        XkbStateRec state{};
        if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) m_group = state.group;
    }
    ~KeyMap() {
        if (m_xkb) XkbFreeKeyboard(m_xkb, 0, True);
    }
    KeyMap(const KeyMap&) = delete;
    KeyMap& operator=(const KeyMap&) = delete;

    [[nodiscard]] bool valid() const { return m_xkb != nullptr; }

    // The symbol a key gives unshifted in `group` (out-of-range groups wrap, as the server's
    // default does); NoSymbol when it gives none.
    [[nodiscard]] KeySym unshifted(unsigned code, unsigned group) const {
        const int groups = XkbKeyNumGroups(m_xkb, code);
        if (groups <= 0) return NoSymbol;
        const int effective = static_cast<int>(group % static_cast<unsigned>(groups));
        if (XkbKeyGroupWidth(m_xkb, code, effective) < 1) return NoSymbol;
        return XkbKeySymEntry(m_xkb, code, 0, effective);
    }

    // The key that gives `keysym` unshifted in the current group, or 0.
    [[nodiscard]] unsigned key_for(KeySym keysym) const {
        for (unsigned code = m_xkb->min_key_code; code <= m_xkb->max_key_code; ++code) {
            if (unshifted(code, m_group) == keysym) return code;
        }
        return 0;
    }

    // A key code without any symbol, not down, or 0.
    [[nodiscard]] unsigned spare_key(const KeyBits& down) const {
        // From the top: the low codes are the ones real keyboards send.
        for (unsigned code = m_xkb->max_key_code; code >= m_xkb->min_key_code && code > 0; --code) {
            if (XkbKeyNumSyms(m_xkb, code) == 0 && !is_down(down, code)) return code;
        }
        return 0;
    }

    [[nodiscard]] unsigned min_code() const { return m_xkb->min_key_code; }
    [[nodiscard]] unsigned max_code() const { return m_xkb->max_key_code; }

    static bool is_down(const KeyBits& bits, unsigned code) {
        return code < 256 && (bits[code / 8] & (1 << (code % 8))) != 0;
    }

private:
    XkbDescPtr m_xkb;
    unsigned m_group = 0;
};

KeyBits keys_down(Display* display) {
    KeyBits bits{};
    XQueryKeymap(display, bits.data());
    return bits;
}

std::string character_name(char32_t character) {
    if (character >= 0x20 && character < 0x7F) return std::string("\"") + static_cast<char>(character) + "\"";
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(character));
    return text;
}

}  // namespace

std::optional<unsigned long> x11_keysym_of_character(char32_t character) {
    if (character < 0x20 || (character >= 0x7F && character < 0xA0)) return std::nullopt;
    if (character >= 0xD800 && character <= 0xDFFF) return std::nullopt;
    if (character > 0x10FFFF) return std::nullopt;
    // Latin-1 keysyms are the code points themselves; every other character has the
    // Unicode keysym range.
    if (character <= 0xFF) return static_cast<unsigned long>(character);
    return 0x01000000ul | static_cast<unsigned long>(character);
}

struct X11Keyboard::Shared {
    struct State {
        std::unique_ptr<X11Connection> connection;
        // Why nothing is served (before start, after a failed start).
        std::string unavailable = NOT_AVAILABLE_PREFIX + "the keyboard has not been started";
    };
    // One XTest or XKB call at a time, by whichever thread pastes; never held while sleeping.
    Guarded<State> state;
};

namespace {

using State = X11Keyboard::Shared::State;

Result<Display*> usable(State& state) {
    if (!state.connection) return fail(state.unavailable);
    if (state.connection->lost()) return fail("the X display connection was lost");
    return state.connection->display();
}

class X11KeySimulator final : public KeySimulator {
public:
    X11KeySimulator(std::shared_ptr<X11Keyboard::Shared> shared, std::chrono::milliseconds hold)
        : m_shared(std::move(shared)), m_hold(hold) {}

    ~X11KeySimulator() override {
        {
            auto state = m_shared->state.lock();
            auto display = usable(*state);
            if (!display) return;
            while (!m_pressed.empty()) {
                XTestFakeKeyEvent(*display, m_pressed.back(), False, CurrentTime);
                m_pressed.pop_back();
            }
            (void)state->connection->sync("releasing keys", X11Events::Discard);
        }
        if (m_mapped.empty()) return;
        // The target window reads the spare key's symbol when it handles the key: the
        // mapping stays a moment after the burst.
        std::this_thread::sleep_for(m_hold);
        auto state = m_shared->state.lock();
        auto display = usable(*state);
        if (!display) return;
        for (unsigned code : m_mapped) {
            KeySym nothing = NoSymbol;
            XChangeKeyboardMapping(*display, static_cast<int>(code), 1, &nothing, 1);
        }
        (void)state->connection->sync("mapping the spare key back", X11Events::Discard);
    }
    X11KeySimulator(const X11KeySimulator&) = delete;
    X11KeySimulator& operator=(const X11KeySimulator&) = delete;

    Status press_control() override {
        auto state = m_shared->state.lock();
        Display* display = TRY(usable(*state));
        if (m_control) return {};
        const KeyMap map(display);
        if (!map.valid()) return fail("the keyboard's map cannot be read");
        unsigned code = map.key_for(XK_Control_L);
        if (code == 0) code = map.key_for(XK_Control_R);
        if (code == 0) return fail("no key of this keyboard is Control");
        // Held by the user (the talk key's Control, say): it stays theirs, down.
        if (KeyMap::is_down(keys_down(display), code)) return {};
        TRY(press(*state, code, "pressing Control"));
        m_control = code;
        return {};
    }

    Status release_control() override {
        auto state = m_shared->state.lock();
        TRY(usable(*state));
        if (!m_control) return {};
        const unsigned code = *m_control;
        m_control.reset();
        return release(*state, code, "releasing Control");
    }

    Status click_character(char32_t character) override {
        const auto keysym = x11_keysym_of_character(character);
        if (!keysym) return fail("no key symbol names the character " + character_name(character));
        auto state = m_shared->state.lock();
        Display* display = TRY(usable(*state));
        const KeyMap map(display);
        if (!map.valid()) return fail("the keyboard's map cannot be read");
        const KeyBits down = keys_down(display);
        unsigned code = map.key_for(*keysym);
        // A key the user holds is not clicked (its release would be theirs to make).
        if (code != 0 && KeyMap::is_down(down, code)) code = 0;
        if (code == 0) {
            code = map.spare_key(down);
            if (code == 0) {
                return fail("no key types " + character_name(character) +
                            " on this keyboard layout and no key code is free to map it to");
            }
            KeySym symbol = *keysym;
            m_mapped.push_back(code);
            XChangeKeyboardMapping(display, static_cast<int>(code), 1, &symbol, 1);
            TRY(state->connection->sync("mapping a spare key", X11Events::Discard));
        }
        TRY(press(*state, code, "pressing a key"));
        return release(*state, code, "releasing a key");
    }

private:
    Status press(State& state, unsigned code, std::string_view what) {
        // Counted as held before the server confirms: the release at the drop is harmless
        // for a key that never went down.
        m_pressed.push_back(code);
        XTestFakeKeyEvent(state.connection->display(), code, True, CurrentTime);
        return state.connection->sync(what, X11Events::Discard);
    }

    Status release(State& state, unsigned code, std::string_view what) {
        XTestFakeKeyEvent(state.connection->display(), code, False, CurrentTime);
        TRY(state.connection->sync(what, X11Events::Discard));
        if (auto it = std::find(m_pressed.rbegin(), m_pressed.rend(), code); it != m_pressed.rend()) {
            m_pressed.erase(std::next(it).base());
        }
        return {};
    }

    std::shared_ptr<X11Keyboard::Shared> m_shared;
    std::chrono::milliseconds m_hold;
    std::vector<unsigned> m_pressed;  // pressed here and not released yet, in order
    std::optional<unsigned> m_control;  // the Control key this simulator pressed
    std::vector<unsigned> m_mapped;  // spare keys mapped here, to map back at the drop
};

}  // namespace

X11Keyboard::X11Keyboard(X11KeyboardConfig config)
    : m_config(std::move(config)), m_shared(std::make_shared<Shared>()) {}

X11Keyboard::~X11Keyboard() = default;

Status X11Keyboard::start() {
    auto state = m_shared->state.lock();
    if (state->connection) return fail("the keyboard is started already");
    auto refuse = [&](std::string text) -> Status {
        state->unavailable = text;
        return fail(std::move(text));
    };
    auto name = x11_display_name(m_config.environment.value_or(current_display_environment()));
    if (!name) return refuse(NOT_AVAILABLE_PREFIX + name.error());
    auto opened = X11Connection::open(*name);
    if (!opened) return refuse(NOT_AVAILABLE_PREFIX + opened.error());
    Display* display = (*opened)->display();
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        return refuse(NOT_AVAILABLE_PREFIX + "the X display has no XTest extension");
    }
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor)) {
        return refuse(NOT_AVAILABLE_PREFIX + "the X display has no keyboard extension");
    }
    state->connection = std::move(*opened);
    return {};
}

Result<std::unique_ptr<KeySimulator>> X11Keyboard::simulator() {
    {
        auto state = m_shared->state.lock();
        TRY(usable(*state));
    }
    return std::unique_ptr<KeySimulator>(std::make_unique<X11KeySimulator>(m_shared, m_config.spare_key_hold));
}

Result<Modifiers> X11Keyboard::modifiers_down() {
    auto state = m_shared->state.lock();
    Display* display = TRY(usable(*state));
    const KeyMap map(display);
    if (!map.valid()) return fail("the keyboard's map cannot be read");
    const KeyBits down = keys_down(display);
    TRY(state->connection->sync("reading the keyboard", X11Events::Discard));
    Modifiers modifiers;
    for (unsigned code = map.min_code(); code <= map.max_code(); ++code) {
        if (!KeyMap::is_down(down, code)) continue;
        switch (map.unshifted(code, 0)) {
            case XK_Control_L:
            case XK_Control_R:
                modifiers.add(Modifier::Control);
                break;
            case XK_Shift_L:
            case XK_Shift_R:
                modifiers.add(Modifier::Shift);
                break;
            case XK_Alt_L:
            case XK_Alt_R:
            case XK_Meta_L:
            case XK_Meta_R:
            case XK_ISO_Level3_Shift:
            case XK_Mode_switch:
                modifiers.add(Modifier::Alt);
                break;
            case XK_Super_L:
            case XK_Super_R:
            case XK_Hyper_L:
            case XK_Hyper_R:
                modifiers.add(Modifier::Super);
                break;
            default:
                break;
        }
    }
    return modifiers;
}

}  // namespace qf
