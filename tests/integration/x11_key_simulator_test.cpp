// The paste's keys on a real X display (the test services' Xvfb): a window of the test's own
// has the focus and records the key events it gets; the "user" holds keys through XTest from
// another client of the test's. These tests share the display's one keyboard and run one at
// a time.

#include "platform/linux/x11_key_simulator.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "paste/inject.hpp"
#include "support/eventually.hpp"
#include "support/x11_test.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#undef Status

namespace qf {
namespace {

using test::display_name;
using test::ok;
using namespace std::chrono_literals;

struct KeyEvent {
    bool press;
    unsigned keycode;
    bool control;  // Control was down with it
    bool operator==(const KeyEvent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const KeyEvent& e) {
    return out << (e.press ? "press " : "release ") << e.keycode << (e.control ? " +ctrl" : "");
}

// A window of the test's own with the keyboard focus; the keyboard's map is put back as it
// was when it is dropped.
class FocusedWindow {
public:
    FocusedWindow() : m_display(XOpenDisplay(display_name().c_str())) {
        if (!m_display) return;
        int min_code = 0;
        int max_code = 0;
        XDisplayKeycodes(m_display, &min_code, &max_code);
        m_min_code = min_code;
        m_codes = max_code - min_code + 1;
        KeySym* map = XGetKeyboardMapping(m_display, static_cast<::KeyCode>(min_code), m_codes, &m_per_code);
        m_map.assign(map, map + m_codes * m_per_code);
        XFree(map);

        XSetWindowAttributes attributes{};
        attributes.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
        m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0, 200, 100, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWEventMask, &attributes);
        XMapWindow(m_display, m_window);
        XSync(m_display, False);
        (void)wait_for([](const XEvent& e) { return e.type == MapNotify; });
        XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
        XSync(m_display, False);
    }
    ~FocusedWindow() {
        if (!m_display) return;
        put_map_back();
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;

    [[nodiscard]] Display* display() const { return m_display; }

    // The key events the window got, once `count` have arrived (or none more came in time).
    std::vector<KeyEvent> key_events(std::size_t count) {
        while (m_events.size() < count) {
            auto event = wait_for([](const XEvent& e) { return e.type == KeyPress || e.type == KeyRelease; });
            if (!event) break;
            m_events.push_back({event->type == KeyPress, event->xkey.keycode, (event->xkey.state & ControlMask) != 0});
        }
        return m_events;
    }

    // The key codes that are down now.
    std::vector<unsigned> keys_down() {
        char bits[32] = {};
        XQueryKeymap(m_display, bits);
        std::vector<unsigned> down;
        for (unsigned code = 0; code < 256; ++code) {
            if (bits[code / 8] & (1 << (code % 8))) down.push_back(code);
        }
        return down;
    }

    [[nodiscard]] unsigned code_of(KeySym keysym) const { return XKeysymToKeycode(m_display, keysym); }

    // The symbols the server has for the key now.
    std::vector<KeySym> symbols(unsigned code) {
        int per = 0;
        KeySym* map = XGetKeyboardMapping(m_display, static_cast<::KeyCode>(code), 1, &per);
        std::vector<KeySym> out;
        for (int i = 0; i < per; ++i) {
            if (map[i] != NoSymbol) out.push_back(map[i]);
        }
        XFree(map);
        return out;
    }

    // No key gives "v": its key gives "ø" instead.
    void map_v_away() {
        const unsigned code = code_of(XK_v);
        KeySym instead[2] = {XK_oslash, XK_Ooblique};
        XChangeKeyboardMapping(m_display, static_cast<int>(code), 2, instead, 1);
        XSync(m_display, False);
    }

    // Every key code without a symbol gets one: there is no spare key left.
    void fill_spare_keys() {
        for (int i = 0; i < m_codes; ++i) {
            bool empty = true;
            for (int j = 0; j < m_per_code; ++j) empty = empty && m_map[i * m_per_code + j] == NoSymbol;
            if (!empty) continue;
            KeySym filler = XK_F35;
            XChangeKeyboardMapping(m_display, m_min_code + i, 1, &filler, 1);
        }
        XSync(m_display, False);
    }

    // The user's own keyboard: a key down (through XTest, on a connection of its own).
    void user_down(KeySym keysym) { fake(keysym, true); }
    void user_up(KeySym keysym) { fake(keysym, false); }

private:
    void fake(KeySym keysym, bool down) {
        Display* user = XOpenDisplay(display_name().c_str());
        XTestFakeKeyEvent(user, XKeysymToKeycode(user, keysym), down ? True : False, CurrentTime);
        XSync(user, False);
        XCloseDisplay(user);
    }

    void put_map_back() {
        XChangeKeyboardMapping(m_display, m_min_code, m_per_code, m_map.data(), m_codes);
        XSync(m_display, False);
    }

    template <class Wanted>
    std::optional<XEvent> wait_for(Wanted&& wanted) {
        const auto give_up = std::chrono::steady_clock::now() + test::EVENTUALLY_DEADLINE;
        for (;;) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
                if (wanted(event)) return event;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            (void)::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    Display* m_display;
    Window m_window = 0;
    int m_min_code = 0;
    int m_codes = 0;
    int m_per_code = 0;
    std::vector<KeySym> m_map;
    std::vector<KeyEvent> m_events;
};

class X11KeySimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(display_name().empty()) << "the X11 tests run under scripts/with-test-services";
        ASSERT_NE(window.display(), nullptr);
        ASSERT_TRUE(ok(keyboard.start()));
        ASSERT_TRUE(window.keys_down().empty()) << "a key is down before the test";
    }

    FocusedWindow window;
    X11Keyboard keyboard{{.spare_key_hold = 1ms, .environment = std::nullopt}};
};

TEST_F(X11KeySimulatorTest, PasteKeysReachTheFocusedWindowAndNothingStaysDown) {
    ASSERT_TRUE(ok(press_paste_keys(keyboard)));
    const unsigned control = window.code_of(XK_Control_L);
    const unsigned v = window.code_of(XK_v);
    const std::vector<KeyEvent> expected = {
        {true, control, false}, {true, v, true}, {false, v, true}, {false, control, true}};
    EXPECT_EQ(window.key_events(4), expected);
    EXPECT_TRUE(window.keys_down().empty());
}

// A layout without "v": a key code without symbols types it for the moment and is mapped
// back to nothing once the burst is over.
TEST_F(X11KeySimulatorTest, LayoutWithoutTheCharacterUsesASpareKeyAndMapsItBack) {
    window.map_v_away();
    const unsigned control = window.code_of(XK_Control_L);
    unsigned spare = 0;
    {
        auto simulator = keyboard.simulator();
        ASSERT_TRUE(simulator.has_value()) << simulator.error();
        ASSERT_TRUE(ok((*simulator)->press_control()));
        ASSERT_TRUE(ok((*simulator)->click_character(U'v')));
        auto events = window.key_events(3);
        ASSERT_EQ(events.size(), 3u);
        spare = events[1].keycode;
        EXPECT_EQ(events[2], (KeyEvent{false, spare, true}));
        EXPECT_NE(spare, window.code_of(XK_oslash));
        // While the burst lasts, the spare key gives "v".
        auto symbols = window.symbols(spare);
        ASSERT_FALSE(symbols.empty());
        EXPECT_EQ(symbols[0], static_cast<KeySym>(XK_v));
        ASSERT_TRUE(ok((*simulator)->release_control()));
    }
    EXPECT_EQ(window.key_events(4)[3], (KeyEvent{false, control, true}));
    EXPECT_TRUE(window.symbols(spare).empty());
    EXPECT_TRUE(window.keys_down().empty());
}

// A burst that fails half way lets go of what it pressed: the paste's own release, and the
// drop when the release was never asked for.
TEST_F(X11KeySimulatorTest, FailureHalfWayReleasesWhatWasPressed) {
    window.map_v_away();
    window.fill_spare_keys();
    const std::string no_key = "no key types \"v\" on this keyboard layout and no key code is free to map it to";
    auto pasted = press_paste_keys(keyboard);
    ASSERT_FALSE(pasted.has_value());
    EXPECT_EQ(pasted.error(), no_key);
    const unsigned control = window.code_of(XK_Control_L);
    EXPECT_EQ(window.key_events(2), (std::vector<KeyEvent>{{true, control, false}, {false, control, true}}));
    EXPECT_TRUE(window.keys_down().empty());

    {
        auto simulator = keyboard.simulator();
        ASSERT_TRUE(simulator.has_value());
        ASSERT_TRUE(ok((*simulator)->press_control()));
        EXPECT_FALSE((*simulator)->click_character(U'v').has_value());
        EXPECT_EQ(window.keys_down(), std::vector<unsigned>{control});
    }  // dropped without release_control
    EXPECT_EQ(window.key_events(4)[3], (KeyEvent{false, control, true}));
    EXPECT_TRUE(window.keys_down().empty());
}

// The user still holds the talk key's Control: the paste uses it and leaves it down, and the
// keyboard reports the modifiers the user holds.
TEST_F(X11KeySimulatorTest, ModifierTheUserHoldsIsNeverReleasedForThem) {
    const unsigned control = window.code_of(XK_Control_L);
    const unsigned v = window.code_of(XK_v);
    EXPECT_TRUE(keyboard.modifiers_down().value().empty());
    window.user_down(XK_Control_L);
    window.user_down(XK_Alt_L);
    EXPECT_EQ(keyboard.modifiers_down().value(), (Modifiers{Modifier::Control, Modifier::Alt}));
    window.user_up(XK_Alt_L);
    EXPECT_EQ(window.key_events(3).size(), 3u);  // the user's Control and Alt

    ASSERT_TRUE(ok(press_paste_keys(keyboard)));
    auto events = window.key_events(5);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3], (KeyEvent{true, v, true}));
    EXPECT_EQ(events[4], (KeyEvent{false, v, true}));
    EXPECT_EQ(window.keys_down(), std::vector<unsigned>{control});
    EXPECT_EQ(keyboard.modifiers_down().value(), Modifiers{Modifier::Control});

    window.user_up(XK_Control_L);
    EXPECT_EQ(window.key_events(6)[5], (KeyEvent{false, control, true}));
    EXPECT_TRUE(keyboard.modifiers_down().value().empty());
}

TEST(X11KeySymbols, CharactersHaveTheirKeysyms) {
    EXPECT_EQ(x11_keysym_of_character(U'v'), XK_v);
    EXPECT_EQ(x11_keysym_of_character(U'é'), XK_eacute);
    EXPECT_EQ(x11_keysym_of_character(U'€'), 0x010020ACul);
    for (char32_t none : {U'\n', char32_t{0x7F}, char32_t{0x85}, char32_t{0xD800}, char32_t{0x110000}}) {
        EXPECT_FALSE(x11_keysym_of_character(none).has_value()) << static_cast<unsigned>(none);
    }
}

}  // namespace
}  // namespace qf
