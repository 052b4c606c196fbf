#pragma once
// The hotkey service of the program's test mode: the keyboard is the driver below (used by
// tests and the test-control channel), so programs tested side by side never grab the same
// key. Registrations, refusals and the press/release threading behave as the display's
// service (x11_hotkey.hpp) promises.

#include <chrono>
#include <memory>

#include "platform/hotkey.hpp"

namespace qf {

class MainLoop;

struct HotkeyServiceConfig {
    // After a press, how often the watcher looks whether the combination's key is up.
    std::chrono::milliseconds release_poll_interval{50};
};

class DrivenHotkeyService final : public HotkeyService {
public:
    explicit DrivenHotkeyService(MainLoop& main_loop, HotkeyServiceConfig config = {});
    ~DrivenHotkeyService() override;  // stops and joins the watcher thread
    DrivenHotkeyService(const DrivenHotkeyService&) = delete;
    DrivenHotkeyService& operator=(const DrivenHotkeyService&) = delete;

    void set_handler(HotkeyHandler handler) override;
    Status register_hotkey(const Hotkey& hotkey) override;
    Status unregister_hotkey(const Hotkey& hotkey) override;
    bool is_registered(const Hotkey& hotkey) override;

    // Driver: the combination's key goes down. A registered combination whose key was up
    // reports one press on the main thread; holding it reports nothing more. Fails when the
    // combination is not registered (the system would deliver nothing).
    [[nodiscard]] Status press(const Hotkey& hotkey);
    // Driver: the combination's key goes up; the watcher reports the release from its own
    // thread at its next look.
    void release(const Hotkey& hotkey);
    // Driver: another program holds (or gives up) the combination.
    void mark_taken(const Hotkey& hotkey);
    void clear_taken(const Hotkey& hotkey);

private:
    // Shared with work posted to the main loop and with the watcher thread, either of
    // which may outlive the service by a moment.
    struct Core;

    MainLoop& m_main_loop;
    std::shared_ptr<Core> m_core;
};

}  // namespace qf
