// The talk key on a real X display (the test services' Xvfb): the keys are pressed through
// XTest by a client of the test's own, as a user's keyboard would. These tests share the
// display's one keyboard and run one at a time.

#include "platform/linux/x11_hotkey.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "base/guarded.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/subprocess.hpp"
#include "support/test_support.hpp"
#include "support/x11_test.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace qf {
namespace {

using test::display_name;
using test::ok;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Hotkey TALK = DEFAULT_HOTKEY;  // Ctrl+Alt+Space
const Hotkey OTHER = parse_hotkey_text("Ctrl+Alt+KeyK").value();

// The test's own client: key presses through XTest, and grabs of its own. Every key it
// holds is let go, and every lock it turned on turned off again, when it is dropped.
class Keyboard {
public:
    explicit Keyboard(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
        if (!m_display) return;
        XkbGetAutoRepeatRate(m_display, XkbUseCoreKbd, &m_repeat_delay, &m_repeat_interval);
    }
    ~Keyboard() { close(); }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    [[nodiscard]] bool open() const { return m_display != nullptr; }
    [[nodiscard]] Display* display() const { return m_display; }

    // Ends the connection with the keys still down (a client that goes leaves them so).
    void leave_keys_down() {
        XCloseDisplay(m_display);
        m_display = nullptr;
    }

    void close() {
        if (!m_display) return;
        while (!m_held.empty()) up(*m_held.rbegin());
        for (KeySym lock : m_locks_on) tap(lock);
        XkbSetAutoRepeatRate(m_display, XkbUseCoreKbd, m_repeat_delay, m_repeat_interval);
        XSync(m_display, False);
        XCloseDisplay(m_display);
        m_display = nullptr;
    }

    void down(KeySym keysym) {
        XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, keysym), True, CurrentTime);
        XSync(m_display, False);
        m_held.insert(keysym);
    }
    void up(KeySym keysym) {
        XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, keysym), False, CurrentTime);
        XSync(m_display, False);
        m_held.erase(keysym);
    }
    void tap(KeySym keysym) {
        down(keysym);
        up(keysym);
    }
    // Caps Lock or Num Lock on (each tap toggles it).
    void lock_on(KeySym lock) {
        tap(lock);
        m_locks_on.push_back(lock);
    }

    // Ctrl+Alt+key down, in the order a hand presses them.
    void press_ctrl_alt(KeySym key) {
        down(XK_Control_L);
        down(XK_Alt_L);
        down(key);
    }
    void release_ctrl_alt(KeySym key) {
        up(key);
        up(XK_Alt_L);
        up(XK_Control_L);
    }

    // Auto-repeat on and quick: holding a key for half a second repeats it many times.
    void quick_repeat() {
        XAutoRepeatOn(m_display);
        XkbSetAutoRepeatRate(m_display, XkbUseCoreKbd, 40, 10);
        XSync(m_display, False);
    }

private:
    Display* m_display;
    std::set<KeySym> m_held;
    std::vector<KeySym> m_locks_on;
    unsigned m_repeat_delay = 660;
    unsigned m_repeat_interval = 40;
};

struct Event {
    Hotkey hotkey;
    HotkeyState state;
    bool on_main;
    std::thread::id thread;
    Clock::time_point at;
};

// What the handlers saw. A handler shares the list: a call still running when the test has
// seen its event and ends (a release on the service's thread, say) never meets a list that
// is gone.
class Events {
public:
    HotkeyHandler handler(MainLoop& loop, int tag = 0) {
        return [events = m_events, &loop, tag](const Hotkey& hotkey, HotkeyState state) {
            Event event{hotkey, state, loop.is_main_thread(), std::this_thread::get_id(), Clock::now()};
            auto held = events->lock();
            held->push_back(Tagged{event, tag});
            events->notify_all();
        };
    }
    // Waits until `count` events arrived (or a loaded machine's deadline passed); returns them all.
    std::vector<Event> wait_for(std::size_t count) {
        auto events = m_events->lock();
        (void)events.wait_for(test::EVENTUALLY_DEADLINE,
                              [&](const std::vector<Tagged>& e) { return e.size() >= count; });
        std::vector<Event> out;
        for (const auto& tagged : *events) out.push_back(tagged.event);
        return out;
    }
    std::vector<int> tags() {
        std::vector<int> out;
        auto events = m_events->lock();
        for (const auto& tagged : *events) out.push_back(tagged.tag);
        return out;
    }
    std::size_t size() { auto events = m_events->lock(); return events->size(); }

private:
    struct Tagged {
        Event event;
        int tag;
    };
    std::shared_ptr<Guarded<std::vector<Tagged>>> m_events = std::make_shared<Guarded<std::vector<Tagged>>>();
};

class X11HotkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(display_name().empty()) << "the X11 tests run under scripts/with-test-services";
        ASSERT_TRUE(keyboard.open());
        service.set_handler(events.handler(app.main_loop));
        ASSERT_TRUE(ok(service.start()));
    }

    test::FakeApp app;
    Events events;  // outlives the service, whose thread reports to it
    X11HotkeyService service{app.main_loop};
    Keyboard keyboard{display_name()};
};

TEST_F(X11HotkeyTest, HeldKeyGivesOnePressOnTheMainThreadAndItsReleaseFromTheServiceThread) {
    // The display repeats a held key: a grab of the test's own sees it many times.
    keyboard.quick_repeat();
    {
        Keyboard own(display_name());
        Display* d = own.display();
        const int code = XKeysymToKeycode(d, XK_j);
        XGrabKey(d, code, ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
        XSync(d, False);
        keyboard.press_ctrl_alt(XK_j);
        std::this_thread::sleep_for(500ms);  // the hold itself, not a wait for something
        keyboard.release_ctrl_alt(XK_j);
        XSync(d, False);
        int presses = 0;
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            presses += event.type == KeyPress;
        }
        ASSERT_GT(presses, 2) << "this display does not repeat held keys: the test below would prove nothing";
    }

    ASSERT_TRUE(ok(service.register_hotkey(TALK)));
    EXPECT_TRUE(service.is_registered(TALK));
    keyboard.press_ctrl_alt(XK_space);
    auto pressed = events.wait_for(1);
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0].hotkey, TALK);
    EXPECT_EQ(pressed[0].state, HotkeyState::Pressed);
    EXPECT_TRUE(pressed[0].on_main);

    std::this_thread::sleep_for(500ms);  // held, repeating
    EXPECT_EQ(events.size(), 1u) << "a held key gave more than one press, or a release";

    const auto let_go = Clock::now();
    keyboard.release_ctrl_alt(XK_space);
    auto all = events.wait_for(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].hotkey, TALK);
    EXPECT_EQ(all[1].state, HotkeyState::Released);
    EXPECT_FALSE(all[1].on_main);
    EXPECT_NE(all[1].thread, std::this_thread::get_id());
    EXPECT_GE(all[1].at, let_go);
    std::cout << "release reported "
              << std::chrono::duration_cast<std::chrono::milliseconds>(all[1].at - let_go).count()
              << " ms after the key went up\n";

    // The next press is a press again.
    keyboard.press_ctrl_alt(XK_space);
    keyboard.release_ctrl_alt(XK_space);
    auto next = events.wait_for(4);
    ASSERT_EQ(next.size(), 4u);
    EXPECT_EQ(next[2].state, HotkeyState::Pressed);
    EXPECT_EQ(next[3].state, HotkeyState::Released);
}

TEST_F(X11HotkeyTest, CapsLockAndNumLockChangeNothing) {
    ASSERT_TRUE(ok(service.register_hotkey(TALK)));
    const std::vector<std::vector<KeySym>> cases = {{XK_Caps_Lock}, {XK_Num_Lock}, {XK_Caps_Lock, XK_Num_Lock}};
    std::size_t expected = 0;
    for (const auto& locks : cases) {
        Keyboard locked(display_name());
        for (KeySym lock : locks) locked.lock_on(lock);
        locked.press_ctrl_alt(XK_space);
        locked.release_ctrl_alt(XK_space);
        expected += 2;
        auto seen = events.wait_for(expected);
        ASSERT_EQ(seen.size(), expected) << locks.size() << " lock(s), first " << XKeysymToString(locks[0]);
        EXPECT_EQ(seen[expected - 2].state, HotkeyState::Pressed);
        EXPECT_EQ(seen[expected - 1].state, HotkeyState::Released);
    }
}

TEST_F(X11HotkeyTest, CombinationHeldByAnotherClientIsRefusedAsAlreadyRegistered) {
    Keyboard other(display_name());
    Display* d = other.display();
    XGrabKey(d, XKeysymToKeycode(d, XK_space), ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync,
             GrabModeAsync);
    XSync(d, False);

    auto refused = service.register_hotkey(TALK);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find(HOTKEY_TAKEN_MARKER), std::string::npos) << refused.error();
    EXPECT_FALSE(service.is_registered(TALK));

    // Once the other client lets go, the combination is ours; twice is refused too.
    XUngrabKey(d, XKeysymToKeycode(d, XK_space), ControlMask | Mod1Mask, DefaultRootWindow(d));
    XSync(d, False);
    ASSERT_TRUE(ok(service.register_hotkey(TALK)));
    auto twice = service.register_hotkey(TALK);
    ASSERT_FALSE(twice.has_value());
    EXPECT_NE(twice.error().find(HOTKEY_TAKEN_MARKER), std::string::npos) << twice.error();

    // Another failure is no "already registered".
    auto absent = service.unregister_hotkey(OTHER);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().find(HOTKEY_TAKEN_MARKER), std::string::npos) << absent.error();
}

TEST_F(X11HotkeyTest, UnregisteredCombinationReachesNothing) {
    ASSERT_TRUE(ok(service.register_hotkey(TALK)));
    ASSERT_TRUE(ok(service.register_hotkey(OTHER)));
    ASSERT_TRUE(ok(service.unregister_hotkey(TALK)));
    EXPECT_FALSE(service.is_registered(TALK));
    keyboard.press_ctrl_alt(XK_space);
    keyboard.release_ctrl_alt(XK_space);
    // The display keeps the order of key events: once the second press is in, the first
    // would have been.
    keyboard.press_ctrl_alt(XK_k);
    keyboard.release_ctrl_alt(XK_k);
    auto seen = events.wait_for(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].hotkey, OTHER);
    EXPECT_EQ(seen[1].hotkey, OTHER);
    EXPECT_EQ(seen[1].state, HotkeyState::Released);
}

TEST_F(X11HotkeyTest, ReleaseOfAKeyHeldWhileTheHandlerOrTheRegistrationChanges) {
    ASSERT_TRUE(ok(service.register_hotkey(TALK)));
    keyboard.press_ctrl_alt(XK_space);
    ASSERT_EQ(events.wait_for(1).size(), 1u);

    // The release goes to the handler in place when the key comes up.
    Events later;
    service.set_handler(later.handler(app.main_loop, 1));
    keyboard.release_ctrl_alt(XK_space);
    auto released = later.wait_for(1);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].state, HotkeyState::Released);
    EXPECT_EQ(events.size(), 1u);

    // A combination given up while held still reports its release.
    keyboard.press_ctrl_alt(XK_space);
    ASSERT_EQ(later.wait_for(2).size(), 2u);
    ASSERT_TRUE(ok(service.unregister_hotkey(TALK)));
    keyboard.release_ctrl_alt(XK_space);
    auto after = later.wait_for(3);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].state, HotkeyState::Released);
    service.set_handler(events.handler(app.main_loop));  // `later` goes first
}

TEST_F(X11HotkeyTest, KeysOfEveryKindHaveAKeyHere) {
    for (const char* text : {"Ctrl+Alt+KeyA", "Ctrl+Shift+Digit1", "Alt+F12", "Super+Numpad5", "Ctrl+ArrowUp",
                             "Shift+Escape", "Ctrl+Alt+Slash", "Ctrl+Alt+Backquote", "Ctrl+Alt+PageDown",
                             "Ctrl+Alt+NumpadAdd", "Ctrl+Alt+Enter", "Ctrl+Alt+Tab", "Ctrl+Alt+Pause"}) {
        const Hotkey hotkey = parse_hotkey_text(text).value();
        EXPECT_TRUE(ok(service.register_hotkey(hotkey))) << text;
        EXPECT_TRUE(ok(service.unregister_hotkey(hotkey))) << text;
    }
    // The keys without a keysym of their own say so.
    auto unnamed = service.register_hotkey(parse_hotkey_text("Ctrl+IntlRo").value());
    ASSERT_FALSE(unnamed.has_value());
    EXPECT_NE(unnamed.error().find("IntlRo"), std::string::npos) << unnamed.error();
}

TEST(X11KeySyms, EveryKeyButTwoHasAKeysym) {
    std::set<unsigned long> keysyms;
    int without = 0;
    for (int i = 0; i < KEY_CODE_COUNT; ++i) {
        const auto key = static_cast<KeyCode>(i);
        auto keysym = x11_keysym(key);
        if (!keysym) {
            ++without;
            EXPECT_TRUE(key == KeyCode::IntlRo || key == KeyCode::IntlYen) << key_code_name(key);
            continue;
        }
        EXPECT_TRUE(keysyms.insert(*keysym).second) << key_code_name(key) << " shares its keysym";
    }
    EXPECT_EQ(without, 2);
    EXPECT_EQ(x11_keysym(KeyCode::Space), XK_space);
    EXPECT_EQ(x11_keysym(KeyCode::KeyA), XK_a);
    EXPECT_EQ(x11_keysym(KeyCode::F24), XK_F24);
}

// Without an X display the service is not available; the program runs on without the key.
TEST(X11HotkeyAvailability, NoDisplayOrWaylandIsNotAvailable) {
    struct Case {
        DisplayEnvironment environment;
        const char* reason;
    };
    const Case cases[] = {
        {{std::nullopt, std::nullopt}, "no X display (DISPLAY is not set)"},
        {{"", std::nullopt}, "no X display (DISPLAY is not set)"},
        {{std::nullopt, "wayland-0"}, "a Wayland session without an X display"},
        {{":32760", std::nullopt}, "cannot open the X display \":32760\""},
    };
    for (const auto& c : cases) {
        test::FakeApp app;
        X11HotkeyService service(app.main_loop, {.release_poll_interval = 50ms, .environment = c.environment});
        auto started = service.start();
        ASSERT_FALSE(started.has_value()) << c.reason;
        EXPECT_EQ(started.error(), "global hotkeys are not available here: " + std::string(c.reason));
        auto registered = service.register_hotkey(TALK);
        ASSERT_FALSE(registered.has_value());
        EXPECT_EQ(registered.error(), started.error());
        EXPECT_EQ(registered.error().find(HOTKEY_TAKEN_MARKER), std::string::npos);
        EXPECT_FALSE(service.is_registered(TALK));
    }
    // An X display inside a Wayland session (XWayland) is used.
    EXPECT_EQ(x11_display_name({":0", "wayland-0"}).value(), ":0");
}

TEST(X11HotkeyAvailability, RegistrationBeforeTheStartIsRefused) {
    test::FakeApp app;
    X11HotkeyService service(app.main_loop);
    auto early = service.register_hotkey(TALK);
    ASSERT_FALSE(early.has_value());
    EXPECT_NE(early.error().find(HOTKEY_NOT_AVAILABLE_MARKER), std::string::npos) << early.error();
}

// A display of the test's own, which the test can end.
struct OwnDisplay {
    test::BackgroundProgram xvfb{{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24"}, 3};
    const std::string name = ":" + xvfb.ready_line();

    [[nodiscard]] bool started() const { return name.size() > 1; }
    [[nodiscard]] X11HotkeyConfig service_config() const {
        return {.release_poll_interval = 50ms, .environment = DisplayEnvironment{name, {}}};
    }
};

// A display that goes away (the X server ends) ends the service, not the process: a held
// key is reported let go, and registrations fail from then on.
TEST(X11HotkeyAvailability, DisplayThatGoesAwayEndsTheServiceNotTheProcess) {
    OwnDisplay display;
    ASSERT_TRUE(display.started()) << "no private Xvfb";

    test::FakeApp app;
    Events events;
    X11HotkeyService service(app.main_loop, display.service_config());
    service.set_handler(events.handler(app.main_loop));
    ASSERT_TRUE(ok(service.start()));
    ASSERT_TRUE(ok(service.register_hotkey(TALK)));
    {
        Keyboard keyboard(display.name);
        ASSERT_TRUE(keyboard.open());
        keyboard.press_ctrl_alt(XK_space);
        ASSERT_EQ(events.wait_for(1).size(), 1u);
        keyboard.leave_keys_down();  // and no client of the test's is left on the display
    }

    display.xvfb.stop();
    auto released = events.wait_for(2);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[1].state, HotkeyState::Released);
    auto after = service.register_hotkey(OTHER);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), "the X display connection was lost");
    EXPECT_FALSE(service.is_registered(TALK));
}

// The display goes while the press is still being handled, before the service watches for
// its release: the release comes all the same, after the press.
TEST(X11HotkeyAvailability, DisplayThatGoesWhileAPressIsHandledStillGivesItsRelease) {
    OwnDisplay display;
    ASSERT_TRUE(display.started()) << "no private Xvfb";

    test::FakeApp app;
    Events events;
    X11HotkeyService service(app.main_loop, display.service_config());
    Guarded<bool> keyboard_gone{false};
    // The release comes from the main loop, which may still be in this handler as the test
    // ends: what it reaches then is its own.
    service.set_handler([&, record = events.handler(app.main_loop)](const Hotkey& hotkey, HotkeyState state) {
        record(hotkey, state);
        if (state != HotkeyState::Pressed) return;
        // Held in the press's handler until the service has seen the display go.
        EXPECT_TRUE(keyboard_gone.lock().wait_for(test::EVENTUALLY_DEADLINE, [](bool gone) { return gone; }));
        display.xvfb.stop();
        EXPECT_TRUE(test::eventually([&] { return !service.is_registered(TALK); }, "the service to see the display go"));
    });
    ASSERT_TRUE(ok(service.start()));
    ASSERT_TRUE(ok(service.register_hotkey(TALK)));
    {
        Keyboard keyboard(display.name);
        ASSERT_TRUE(keyboard.open());
        keyboard.press_ctrl_alt(XK_space);
        keyboard.leave_keys_down();  // no client of the test's is left when the display goes
    }
    keyboard_gone.set(true);
    keyboard_gone.notify_all();

    auto seen = events.wait_for(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].state, HotkeyState::Pressed);
    EXPECT_EQ(seen[1].state, HotkeyState::Released);
    EXPECT_EQ(seen[1].hotkey, TALK);
}

}  // namespace
}  // namespace qf
