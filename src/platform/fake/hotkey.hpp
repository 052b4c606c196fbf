#pragma once
// A hotkey service for unit tests: keeps the registrations, refuses combinations marked as
// taken, and fires events on whatever thread the test calls fire from.

#include <algorithm>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "platform/hotkey.hpp"

namespace qf {

class FakeHotkeyService final : public HotkeyService {
public:
    void set_handler(HotkeyHandler handler) override { m_state.lock()->handler = std::move(handler); }

    Status register_hotkey(const Hotkey& hotkey) override {
        auto s = m_state.lock();
        s->calls.push_back("register " + format_hotkey(hotkey));
        if (contains(s->taken, hotkey) || contains(s->registered, hotkey)) {
            return fail(std::string(HOTKEY_TAKEN_MARKER) + ": " + format_hotkey(hotkey));
        }
        s->registered.push_back(hotkey);
        return {};
    }

    Status unregister_hotkey(const Hotkey& hotkey) override {
        auto s = m_state.lock();
        s->calls.push_back("unregister " + format_hotkey(hotkey));
        auto it = std::find(s->registered.begin(), s->registered.end(), hotkey);
        if (it == s->registered.end()) return fail("HotKey not registered: " + format_hotkey(hotkey));
        s->registered.erase(it);
        return {};
    }

    bool is_registered(const Hotkey& hotkey) override { return contains(m_state.lock()->registered, hotkey); }

    // Another program holds the combination.
    void mark_taken(const Hotkey& hotkey) { m_state.lock()->taken.push_back(hotkey); }

    // Calls the handler on the calling thread, as the service would for a registered
    // combination (whether it is registered is not checked).
    void fire(const Hotkey& hotkey, HotkeyState state) {
        HotkeyHandler handler = m_state.lock()->handler;
        if (handler) handler(hotkey, state);
    }

    // "register Ctrl+Alt+Space", "unregister ...", in call order.
    [[nodiscard]] std::vector<std::string> calls() { return m_state.lock()->calls; }
    [[nodiscard]] std::vector<Hotkey> registered() { return m_state.lock()->registered; }

private:
    static bool contains(const std::vector<Hotkey>& list, const Hotkey& hotkey) {
        return std::find(list.begin(), list.end(), hotkey) != list.end();
    }
    struct State {
        HotkeyHandler handler;
        std::vector<Hotkey> registered;
        std::vector<Hotkey> taken;
        std::vector<std::string> calls;
    };
    Guarded<State> m_state;
};

}  // namespace qf
