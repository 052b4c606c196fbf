#include "platform/linux/hotkey.hpp"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <vector>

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

    const HotkeyServiceConfig config;
    // Never held while the handler runs.
    std::mutex mutex;
    std::condition_variable wake;
    HotkeyHandler handler;
    std::vector<Hotkey> registered;
    std::vector<Hotkey> taken;
    std::set<KeyCode> keys_down;
    std::vector<Hotkey> watches;  // pressed combinations whose release is awaited
    bool stopping = false;
    // Started at the first watch; joined when the service ends.
    std::mutex watcher_mutex;
    ThreadHandle watcher;

    static void arm(const std::shared_ptr<Core>& core, const Hotkey& hotkey) {
        {
            std::lock_guard lock(core->mutex);
            if (core->stopping) return;
            core->watches.push_back(hotkey);
        }
        {
            std::lock_guard lock(core->watcher_mutex);
            if (!core->watcher.joinable()) {
                // When the system refuses the thread the watch stays; the next press tries again.
                if (auto started = spawn_thread({}, [core] { core->watch_loop(); })) {
                    core->watcher = std::move(*started);
                }
            }
        }
        core->wake.notify_all();
    }

    // Like polling the key state: look at once, then every interval, until told to stop.
    void watch_loop() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (watches.empty()) {
                wake.wait(lock, [this] { return stopping || !watches.empty(); });
                continue;
            }
            std::vector<Hotkey> released;
            std::erase_if(watches, [&](const Hotkey& hotkey) {
                if (keys_down.contains(hotkey.key)) return false;
                released.push_back(hotkey);
                return true;
            });
            if (released.empty()) {
                wake.wait_for(lock, config.release_poll_interval);
                continue;
            }
            HotkeyHandler copy = handler;
            lock.unlock();
            for (const auto& hotkey : released) {
                if (copy) copy(hotkey, HotkeyState::Released);
            }
            lock.lock();
        }
    }
};

DrivenHotkeyService::DrivenHotkeyService(MainLoop& main_loop, HotkeyServiceConfig config)
    : m_main_loop(main_loop), m_core(std::make_shared<Core>(config)) {}

DrivenHotkeyService::~DrivenHotkeyService() {
    {
        std::lock_guard lock(m_core->mutex);
        m_core->stopping = true;
    }
    m_core->wake.notify_all();
    ThreadHandle watcher;
    {
        std::lock_guard lock(m_core->watcher_mutex);
        watcher = std::move(m_core->watcher);
    }
    if (watcher.joinable()) (void)watcher.join();
}

void DrivenHotkeyService::set_handler(HotkeyHandler handler) {
    std::lock_guard lock(m_core->mutex);
    m_core->handler = std::move(handler);
}

Status DrivenHotkeyService::register_hotkey(const Hotkey& hotkey) {
    std::lock_guard lock(m_core->mutex);
    if (contains(m_core->taken, hotkey) || contains(m_core->registered, hotkey)) {
        return fail(std::string(HOTKEY_TAKEN_MARKER) + ": " + format_hotkey(hotkey));
    }
    m_core->registered.push_back(hotkey);
    return {};
}

Status DrivenHotkeyService::unregister_hotkey(const Hotkey& hotkey) {
    std::lock_guard lock(m_core->mutex);
    auto it = std::find(m_core->registered.begin(), m_core->registered.end(), hotkey);
    if (it == m_core->registered.end()) return fail("HotKey not registered: " + format_hotkey(hotkey));
    m_core->registered.erase(it);
    return {};
}

bool DrivenHotkeyService::is_registered(const Hotkey& hotkey) {
    std::lock_guard lock(m_core->mutex);
    return contains(m_core->registered, hotkey);
}

Status DrivenHotkeyService::press(const Hotkey& hotkey) {
    {
        std::lock_guard lock(m_core->mutex);
        if (!contains(m_core->registered, hotkey)) return fail("not registered: " + format_hotkey(hotkey));
        // Registered without auto-repeat: a key already down gives no second press.
        if (!m_core->keys_down.insert(hotkey.key).second) return {};
    }
    m_main_loop.post([core = m_core, hotkey] {
        HotkeyHandler handler;
        {
            std::lock_guard lock(core->mutex);
            if (core->stopping) return;
            handler = core->handler;
        }
        if (handler) handler(hotkey, HotkeyState::Pressed);
        // The watch starts once the press has been handled, so a release is never
        // reported before its press.
        Core::arm(core, hotkey);
    });
    return {};
}

void DrivenHotkeyService::release(const Hotkey& hotkey) {
    {
        std::lock_guard lock(m_core->mutex);
        m_core->keys_down.erase(hotkey.key);
    }
    m_core->wake.notify_all();
}

void DrivenHotkeyService::mark_taken(const Hotkey& hotkey) {
    std::lock_guard lock(m_core->mutex);
    if (!contains(m_core->taken, hotkey)) m_core->taken.push_back(hotkey);
}

void DrivenHotkeyService::clear_taken(const Hotkey& hotkey) {
    std::lock_guard lock(m_core->mutex);
    std::erase(m_core->taken, hotkey);
}

}  // namespace qf
