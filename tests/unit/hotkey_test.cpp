#include "platform/hotkey.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/hotkey.hpp"
#include "support/fake_app.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(HotkeyText, ParsesToTheCanonicalForm) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    const Case cases[] = {
        {"Ctrl+Alt+Space", "Ctrl+Alt+Space"},
        {" ctrl + alt + space ", "Ctrl+Alt+Space"},
        {"Alt+Ctrl+Space", "Ctrl+Alt+Space"},
        {"Space", "Space"},
        {"Ctrl+Shift+KeyD", "Ctrl+Shift+KeyD"},
        {"ctrl+shift+d", "Ctrl+Shift+KeyD"},
        {"CmdOrCtrl+D", "Ctrl+KeyD"},
        {"commandorcontrol+7", "Ctrl+Digit7"},
        {"Option+Command+1", "Alt+Super+Digit1"},
        {"Control+SHIFT+f12", "Ctrl+Shift+F12"},
        {"Ctrl+-", "Ctrl+Minus"},
        {"Alt+/", "Alt+Slash"},
        {"Super+Esc", "Super+Escape"},
        {"Shift+Up", "Shift+ArrowUp"},
        {"Ctrl+Return", "Ctrl+Enter"},
        {"Ctrl+Ctrl+A", "Ctrl+KeyA"},
        {"Cmd+NumpadEnter", "Super+NumpadEnter"},
        {"\tAlt\t+\tF4", "Alt+F4"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_hotkey_text(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(format_hotkey(*parsed), c.canonical) << c.text;
    }
}

TEST(HotkeyText, RefusesMalformedTexts) {
    const char* cases[] = {
        "",              // nothing at all
        "Ctrl+",         // empty last token
        "+Space",        // empty first token
        "Ctrl++Space",   // empty token in the middle
        "Ctrl+ +Space",  // a blank token is empty once trimmed
        "Ctrl+Alt",      // modifiers only
        "Shift",         // one modifier, no key
        "Ctrl+A+B",      // two keys
        "Space+Ctrl",    // a modifier after the key
        "Ctrl+Hyper",    // no such key
        "Ctrl+ShiftLeft",  // a modifier key cannot end a combination
        "Ctrl+Key D",    // blanks inside a token are not trimmed away
        "Ctrl+Alt+Spacebar",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parse_hotkey_text(text).has_value()) << '"' << text << '"';
    }
}

TEST(HotkeyText, EveryKeyNameReadsBackAsItsKey) {
    // The names come from one list; a duplicate or a shadowing alias would break this.
    for (int i = 0; i < KEY_CODE_COUNT; ++i) {
        Hotkey hotkey{{Modifier::Shift, Modifier::Super}, static_cast<KeyCode>(i)};
        auto parsed = parse_hotkey_text(format_hotkey(hotkey));
        ASSERT_TRUE(parsed.has_value()) << format_hotkey(hotkey);
        EXPECT_EQ(*parsed, hotkey) << format_hotkey(hotkey);
    }
}

TEST(HotkeyText, DefaultIsCtrlAltSpace) {
    EXPECT_EQ(format_hotkey(DEFAULT_HOTKEY), "Ctrl+Alt+Space");
    EXPECT_EQ(parse_hotkey_text("Ctrl+Alt+Space").value(), DEFAULT_HOTKEY);
    // Equality is modifiers and key together.
    EXPECT_NE(parse_hotkey_text("Ctrl+Space").value(), DEFAULT_HOTKEY);
    EXPECT_NE(parse_hotkey_text("Ctrl+Alt+Enter").value(), DEFAULT_HOTKEY);
}

// Both services keep the same registration rules.
template <class Service>
void check_registration_rules(Service& service) {
    const Hotkey talk = DEFAULT_HOTKEY;
    const Hotkey other = parse_hotkey_text("Ctrl+Shift+KeyD").value();

    EXPECT_FALSE(service.is_registered(talk));
    ASSERT_TRUE(service.register_hotkey(talk).has_value());
    EXPECT_TRUE(service.is_registered(talk));
    EXPECT_FALSE(service.is_registered(other));

    auto again = service.register_hotkey(talk);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().find(HOTKEY_TAKEN_MARKER), std::string::npos) << again.error();

    service.mark_taken(other);
    auto taken = service.register_hotkey(other);
    ASSERT_FALSE(taken.has_value());
    EXPECT_NE(taken.error().find(HOTKEY_TAKEN_MARKER), std::string::npos) << taken.error();
    EXPECT_FALSE(service.is_registered(other));

    ASSERT_TRUE(service.unregister_hotkey(talk).has_value());
    EXPECT_FALSE(service.is_registered(talk));
    auto absent = service.unregister_hotkey(talk);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().find(HOTKEY_TAKEN_MARKER), std::string::npos) << absent.error();
}

TEST(HotkeyService, RegistrationRules) {
    test::FakeApp app;
    DrivenHotkeyService driven(app.main_loop);
    check_registration_rules(driven);
    FakeHotkeyService fake;
    check_registration_rules(fake);
}

TEST(HotkeyService, FreedCombinationCanBeRegistered) {
    test::FakeApp app;
    DrivenHotkeyService service(app.main_loop);
    service.mark_taken(DEFAULT_HOTKEY);
    EXPECT_FALSE(service.register_hotkey(DEFAULT_HOTKEY).has_value());
    service.clear_taken(DEFAULT_HOTKEY);
    EXPECT_TRUE(service.register_hotkey(DEFAULT_HOTKEY).has_value());
}

class EventLog {
public:
    struct Event {
        Hotkey hotkey;
        HotkeyState state;
        bool on_main;
        std::thread::id thread;
    };
    HotkeyHandler handler(MainLoop& loop) {
        return [this, &loop](const Hotkey& hotkey, HotkeyState state) {
            {
                std::lock_guard lock(m_mutex);
                m_events.push_back({hotkey, state, loop.is_main_thread(), std::this_thread::get_id()});
            }
            m_changed.notify_all();
        };
    }
    // Waits until `count` events arrived (at most two seconds) and returns them all.
    std::vector<Event> wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 2s, [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

TEST(DrivenHotkeyService, PressOnTheMainThreadReleaseOnTheWatcher) {
    test::FakeApp app;
    EventLog log;  // outlives the service, whose watcher reports to it
    DrivenHotkeyService service(app.main_loop, {.release_poll_interval = 5ms});
    service.set_handler(log.handler(app.main_loop));
    ASSERT_TRUE(service.register_hotkey(DEFAULT_HOTKEY).has_value());

    ASSERT_TRUE(service.press(DEFAULT_HOTKEY).has_value());
    // Held: no auto-repeat, and no release while the key stays down.
    ASSERT_TRUE(service.press(DEFAULT_HOTKEY).has_value());
    // Six of the watcher's looks, for a wrong repeat or release to show: what rightly never
    // happens gives nothing to wait for.
    std::this_thread::sleep_for(30ms);
    auto held = log.wait_for(1);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].state, HotkeyState::Pressed);
    EXPECT_TRUE(held[0].on_main);
    EXPECT_EQ(held[0].hotkey, DEFAULT_HOTKEY);

    service.release(DEFAULT_HOTKEY);
    auto events = log.wait_for(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].state, HotkeyState::Released);
    EXPECT_EQ(events[1].hotkey, DEFAULT_HOTKEY);
    EXPECT_FALSE(events[1].on_main);
    EXPECT_NE(events[1].thread, std::this_thread::get_id());

    // A second round reports a fresh press and release.
    ASSERT_TRUE(service.press(DEFAULT_HOTKEY).has_value());
    service.release(DEFAULT_HOTKEY);
    auto second = log.wait_for(4);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[2].state, HotkeyState::Pressed);
    EXPECT_EQ(second[3].state, HotkeyState::Released);
}

TEST(DrivenHotkeyService, ReleaseRightAfterPressStillComesSecond) {
    test::FakeApp app;
    EventLog log;  // outlives the service, whose watcher reports to it
    DrivenHotkeyService service(app.main_loop, {.release_poll_interval = 1ms});
    service.set_handler(log.handler(app.main_loop));
    ASSERT_TRUE(service.register_hotkey(DEFAULT_HOTKEY).has_value());
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(service.press(DEFAULT_HOTKEY).has_value());
        service.release(DEFAULT_HOTKEY);
        auto events = log.wait_for(2 * (round + 1));
        ASSERT_EQ(events.size(), 2u * (round + 1));
        EXPECT_EQ(events[2 * round].state, HotkeyState::Pressed);
        EXPECT_EQ(events[2 * round + 1].state, HotkeyState::Released);
    }
}

TEST(DrivenHotkeyService, UnregisteredCombinationGivesNoEvent) {
    test::FakeApp app;
    EventLog log;  // outlives the service, whose watcher reports to it
    DrivenHotkeyService service(app.main_loop, {.release_poll_interval = 1ms});
    service.set_handler(log.handler(app.main_loop));
    ASSERT_TRUE(service.register_hotkey(DEFAULT_HOTKEY).has_value());
    const Hotkey other = parse_hotkey_text("Ctrl+Alt+KeyK").value();
    EXPECT_FALSE(service.press(other).has_value());
    ASSERT_TRUE(service.unregister_hotkey(DEFAULT_HOTKEY).has_value());
    EXPECT_FALSE(service.press(DEFAULT_HOTKEY).has_value());
    (void)app.main_loop.run_on_main([] {});  // anything posted has run by now
    EXPECT_TRUE(log.wait_for(0).empty());
}

TEST(DrivenHotkeyService, PressStillQueuedWhenTheServiceEndsIsDropped) {
    test::FakeApp app;
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    app.main_loop.post([gate] { gate.wait(); });  // hold the loop so the press stays queued
    std::atomic<int> events{0};
    {
        DrivenHotkeyService service(app.main_loop, {.release_poll_interval = 1ms});
        service.set_handler([&](const Hotkey&, HotkeyState) { ++events; });
        ASSERT_TRUE(service.register_hotkey(DEFAULT_HOTKEY).has_value());
        ASSERT_TRUE(service.press(DEFAULT_HOTKEY).has_value());
    }
    go.set_value();
    (void)app.main_loop.run_on_main([] {});
    EXPECT_EQ(events.load(), 0);
}

}  // namespace
}  // namespace qf
