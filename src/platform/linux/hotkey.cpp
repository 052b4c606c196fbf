#include "platform/linux/hotkey.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "platform/main_loop.hpp"

namespace qf {

namespace {
bool contains(const std::vector<Hotkey>& list, const Hotkey& hotkey) {
    return std::find(list.begin(), list.end(), hotkey) != list.end();
}
}  // namespace

struct DrivenHotkeyService::Core {
    explicit Core(HotkeyServiceConfig config) : config(config) {}

    struct Keyboard {
        HotkeyHandler handler;
        std::vector<Hotkey> registered;
        std::vector<Hotkey> taken;
        std::set<KeyCode> keys_down;
        std::vector<Hotkey> watches;  // pressed combinations whose release is awaited
        bool stopping = false;

        // Whether the watcher has something to do: stop, or report a key that is up.
        [[nodiscard]] bool watcher_due() const {
            return stopping || std::any_of(watches.begin(), watches.end(),
                                           [&](const Hotkey& hotkey) { return !keys_down.contains(hotkey.key); });
        }
    };

    const HotkeyServiceConfig config;
    // Never held while the handler runs. Lock order: never together with `watcher`.
    Guarded<Keyboard> keyboard;
    // Started at the first watch; joined when the service ends.
    Guarded<ThreadHandle> watcher;

    static void arm(const std::shared_ptr<Core>& core, const Hotkey& hotkey) {
        {
            auto keyboard = core->keyboard.lock();
            if (keyboard->stopping) return;
            keyboard->watches.push_back(hotkey);
        }
        {
            auto watcher = core->watcher.lock();
            if (!watcher->joinable()) {
                // When the system refuses the thread the watch stays; the next press tries again.
                if (auto started = spawn_thread({}, [core] { core->watch_loop(); })) *watcher = std::move(*started);
            }
        }
        core->keyboard.notify_all();
    }

    // Like polling the key state: look at once, then every interval, until told to stop.
    void watch_loop() {
        for (;;) {
            std::vector<Hotkey> released;
            HotkeyHandler handler;
            {
                auto state = keyboard.lock();
                state.wait([](const Keyboard& k) { return k.stopping || !k.watches.empty(); });
                (void)state.wait_for(config.release_poll_interval, [](const Keyboard& k) { return k.watcher_due(); });
                if (state->stopping) return;
                std::erase_if(state->watches, [&](const Hotkey& hotkey) {
                    if (state->keys_down.contains(hotkey.key)) return false;
                    released.push_back(hotkey);
                    return true;
                });
                if (released.empty()) continue;
                handler = state->handler;
            }
            for (const auto& hotkey : released) {
                if (handler) handler(hotkey, HotkeyState::Released);
            }
        }
    }
};

DrivenHotkeyService::DrivenHotkeyService(MainLoop& main_loop, HotkeyServiceConfig config)
    : m_main_loop(main_loop), m_core(std::make_shared<Core>(config)) {}

DrivenHotkeyService::~DrivenHotkeyService() {
    {
        auto keyboard = m_core->keyboard.lock();
        keyboard->stopping = true;
        m_core->keyboard.notify_all();
    }
    ThreadHandle watcher = m_core->watcher.exchange({});
    if (watcher.joinable()) (void)watcher.join();
}

void DrivenHotkeyService::set_handler(HotkeyHandler handler) {
    auto keyboard = m_core->keyboard.lock();
    keyboard->handler = std::move(handler);
}

Status DrivenHotkeyService::register_hotkey(const Hotkey& hotkey) {
    auto keyboard = m_core->keyboard.lock();
    if (contains(keyboard->taken, hotkey) || contains(keyboard->registered, hotkey)) {
        return fail(std::string(HOTKEY_TAKEN_MARKER) + ": " + format_hotkey(hotkey));
    }
    keyboard->registered.push_back(hotkey);
    return {};
}

Status DrivenHotkeyService::unregister_hotkey(const Hotkey& hotkey) {
    auto keyboard = m_core->keyboard.lock();
    auto it = std::find(keyboard->registered.begin(), keyboard->registered.end(), hotkey);
    if (it == keyboard->registered.end()) return fail("HotKey not registered: " + format_hotkey(hotkey));
    keyboard->registered.erase(it);
    return {};
}

bool DrivenHotkeyService::is_registered(const Hotkey& hotkey) {
    auto keyboard = m_core->keyboard.lock();
    return contains(keyboard->registered, hotkey);
}

Status DrivenHotkeyService::press(const Hotkey& hotkey) {
    {
        auto keyboard = m_core->keyboard.lock();
        if (!contains(keyboard->registered, hotkey)) return fail("not registered: " + format_hotkey(hotkey));
        // Registered without auto-repeat: a key already down gives no second press.
        if (!keyboard->keys_down.insert(hotkey.key).second) return {};
    }
    m_main_loop.post([core = m_core, hotkey] {
        HotkeyHandler handler;
        {
            auto keyboard = core->keyboard.lock();
            if (keyboard->stopping) return;
            handler = keyboard->handler;
        }
        if (handler) handler(hotkey, HotkeyState::Pressed);
        // The watch starts once the press has been handled, so a release is never
        // reported before its press.
        Core::arm(core, hotkey);
    });
    return {};
}

void DrivenHotkeyService::release(const Hotkey& hotkey) {
    auto keyboard = m_core->keyboard.lock();
    keyboard->keys_down.erase(hotkey.key);
    m_core->keyboard.notify_all();
}

void DrivenHotkeyService::mark_taken(const Hotkey& hotkey) {
    auto keyboard = m_core->keyboard.lock();
    if (!contains(keyboard->taken, hotkey)) keyboard->taken.push_back(hotkey);
}

void DrivenHotkeyService::clear_taken(const Hotkey& hotkey) {
    auto keyboard = m_core->keyboard.lock();
    std::erase(keyboard->taken, hotkey);
}

}  // namespace qf
