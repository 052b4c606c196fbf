#include "platform/linux/hotkey.hpp"

#include <algorithm>

#include "platform/main_loop.hpp"

namespace qf {

namespace {
bool contains(const std::vector<Hotkey>& list, const Hotkey& hotkey) {
    return std::find(list.begin(), list.end(), hotkey) != list.end();
}
}  // namespace

DrivenHotkeyService::DrivenHotkeyService(MainLoop& main_loop, HotkeyServiceConfig config)
    : m_main_loop(main_loop), m_config(config) {}

DrivenHotkeyService::~DrivenHotkeyService() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_watcher.joinable()) (void)m_watcher.join();
}

void DrivenHotkeyService::set_handler(HotkeyHandler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

HotkeyHandler DrivenHotkeyService::handler_copy() {
    std::lock_guard lock(m_mutex);
    return m_handler;
}

Status DrivenHotkeyService::register_hotkey(const Hotkey& hotkey) {
    std::lock_guard lock(m_mutex);
    if (contains(m_taken, hotkey) || contains(m_registered, hotkey)) {
        return fail(std::string(HOTKEY_TAKEN_MARKER) + ": " + format_hotkey(hotkey));
    }
    m_registered.push_back(hotkey);
    return {};
}

Status DrivenHotkeyService::unregister_hotkey(const Hotkey& hotkey) {
    std::lock_guard lock(m_mutex);
    auto it = std::find(m_registered.begin(), m_registered.end(), hotkey);
    if (it == m_registered.end()) return fail("HotKey not registered: " + format_hotkey(hotkey));
    m_registered.erase(it);
    return {};
}

bool DrivenHotkeyService::is_registered(const Hotkey& hotkey) {
    std::lock_guard lock(m_mutex);
    return contains(m_registered, hotkey);
}

Status DrivenHotkeyService::press(const Hotkey& hotkey) {
    {
        std::lock_guard lock(m_mutex);
        if (!contains(m_registered, hotkey)) return fail("not registered: " + format_hotkey(hotkey));
        // Registered without auto-repeat: a key already down gives no second press.
        if (!m_keys_down.insert(hotkey.key).second) return {};
    }
    m_main_loop.post([this, hotkey] {
        if (auto handler = handler_copy()) handler(hotkey, HotkeyState::Pressed);
        // The watch starts once the press has been handled, so a release is never
        // reported before its press.
        arm(hotkey);
    });
    return {};
}

void DrivenHotkeyService::release(const Hotkey& hotkey) {
    {
        std::lock_guard lock(m_mutex);
        m_keys_down.erase(hotkey.key);
    }
    m_wake.notify_all();
}

void DrivenHotkeyService::mark_taken(const Hotkey& hotkey) {
    std::lock_guard lock(m_mutex);
    if (!contains(m_taken, hotkey)) m_taken.push_back(hotkey);
}

void DrivenHotkeyService::clear_taken(const Hotkey& hotkey) {
    std::lock_guard lock(m_mutex);
    std::erase(m_taken, hotkey);
}

void DrivenHotkeyService::arm(const Hotkey& hotkey) {
    std::unique_lock lock(m_mutex);
    if (m_stopping) return;
    m_watches.push_back(Watch{hotkey});
    if (!m_watcher.joinable()) {
        auto started = spawn_thread({}, [this] { watch_loop(); });
        // When the system refuses the thread the watch stays; the next press tries again.
        if (!started) return;
        m_watcher = std::move(*started);
    }
    lock.unlock();
    m_wake.notify_all();
}

void DrivenHotkeyService::watch_loop() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_watches.empty()) {
            m_wake.wait(lock, [this] { return m_stopping || !m_watches.empty(); });
            continue;
        }
        // Like polling the key state: look now and then every interval.
        std::vector<Hotkey> released;
        for (auto it = m_watches.begin(); it != m_watches.end();) {
            if (m_keys_down.contains(it->hotkey.key)) {
                ++it;
            } else {
                released.push_back(it->hotkey);
                it = m_watches.erase(it);
            }
        }
        if (!released.empty()) {
            HotkeyHandler handler = m_handler;
            lock.unlock();
            for (const auto& hotkey : released) {
                if (handler) handler(hotkey, HotkeyState::Released);
            }
            lock.lock();
            continue;
        }
        m_wake.wait_for(lock, m_config.release_poll_interval);
    }
}

}  // namespace qf
