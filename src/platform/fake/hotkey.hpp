#pragma once
// A hotkey service for unit tests: keeps the registrations, refuses combinations marked as
// taken, and fires events on whatever thread the test calls fire from.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "platform/hotkey.hpp"

namespace qf {

class FakeHotkeyService final : public HotkeyService {
public:
    void set_handler(HotkeyHandler handler) override {
        auto state = m_state.lock();
        state->handler = std::move(handler);
    }

    Status register_hotkey(const Hotkey& hotkey) override {
        auto s = m_state.lock();
        s->calls.push_back("register " + format_hotkey(hotkey));
        if (auto refused = refusal(s->register_failures, hotkey)) return fail(*refused);
        if (contains(s->taken, hotkey) || contains(s->registered, hotkey)) {
            return fail(std::string(HOTKEY_TAKEN_MARKER) + ": " + format_hotkey(hotkey));
        }
        s->registered.push_back(hotkey);
        return {};
    }

    Status unregister_hotkey(const Hotkey& hotkey) override {
        auto s = m_state.lock();
        s->calls.push_back("unregister " + format_hotkey(hotkey));
        if (auto refused = refusal(s->unregister_failures, hotkey)) return fail(*refused);
        auto it = std::find(s->registered.begin(), s->registered.end(), hotkey);
        if (it == s->registered.end()) return fail("HotKey not registered: " + format_hotkey(hotkey));
        s->registered.erase(it);
        return {};
    }

    bool is_registered(const Hotkey& hotkey) override {
        auto state = m_state.lock();
        return contains(state->registered, hotkey);
    }

    // Another program holds the combination.
    void mark_taken(const Hotkey& hotkey) { auto state = m_state.lock(); state->taken.push_back(hotkey); }
    // Registering, or unregistering, the combination fails with `text` (the registration
    // table stays as it was).
    void fail_register(const Hotkey& hotkey, std::string text) {
        auto state = m_state.lock();
        state->register_failures.emplace_back(hotkey, std::move(text));
    }
    void fail_unregister(const Hotkey& hotkey, std::string text) {
        auto state = m_state.lock();
        state->unregister_failures.emplace_back(hotkey, std::move(text));
    }

    // Calls the handler on the calling thread, as the service would for a registered
    // combination (whether it is registered is not checked).
    void fire(const Hotkey& hotkey, HotkeyState state) {
        HotkeyHandler handler;
        {
            auto s = m_state.lock();
            handler = s->handler;
        }
        if (handler) handler(hotkey, state);
    }

    // "register Ctrl+Alt+Space", "unregister ...", in call order.
    [[nodiscard]] std::vector<std::string> calls() { auto state = m_state.lock(); return state->calls; }
    [[nodiscard]] std::vector<Hotkey> registered() { auto state = m_state.lock(); return state->registered; }

private:
    using Failures = std::vector<std::pair<Hotkey, std::string>>;
    static std::optional<std::string> refusal(const Failures& failures, const Hotkey& hotkey) {
        for (const auto& [key, text] : failures) {
            if (key == hotkey) return text;
        }
        return std::nullopt;
    }
    static bool contains(const std::vector<Hotkey>& list, const Hotkey& hotkey) {
        return std::find(list.begin(), list.end(), hotkey) != list.end();
    }
    struct State {
        HotkeyHandler handler;
        std::vector<Hotkey> registered;
        std::vector<Hotkey> taken;
        Failures register_failures;
        Failures unregister_failures;
        std::vector<std::string> calls;
    };
    Guarded<State> m_state;
};

}  // namespace qf
