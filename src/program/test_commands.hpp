#pragma once
// The test-control commands of the start-up's services: the tray, the talk key, the URL
// opener and the launches this instance received. Added only in the program's test mode.

#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "platform/single_instance.hpp"

namespace qf {

class TestCommands;
class InMemoryTray;
class HotkeyService;
class DrivenHotkeyService;
class RecordingUrlOpener;
struct RoundState;

// The later launches handed to this instance, in arrival order.
class LaunchLog {
public:
    void add(Launch launch) { auto launches = m_launches.lock(); launches->push_back(std::move(launch)); }
    [[nodiscard]] std::vector<Launch> all() { return m_launches.copy(); }

private:
    Guarded<std::vector<Launch>> m_launches;
};

// "tray.read" → the tray model; "tray.click" {"id"}; "hotkey.registered" {"hotkey":
// "Ctrl+Alt+Space"} asks `hotkeys`; with a driver (the keyboard is the test's), also
// "hotkey.press", "hotkey.release", "hotkey.take" and "hotkey.free" {"hotkey"}; without one
// (the real keyboard), a test presses real keys instead. "opener.read" → the addresses
// opened; "startup.launches" → [{"args", "working_dir"}]; "startup.facts" →
// {"config_thread_stack_bytes"}.
[[nodiscard]] Status add_platform_test_commands(TestCommands& commands, InMemoryTray& tray, HotkeyService& hotkeys,
                                                DrivenHotkeyService* driver, RecordingUrlOpener& opener,
                                                LaunchLog& launches);

// "round.read" → {"phase", "detail", "live", "round_id", "hud_generation"} of the round
// state (the phase as the HUD names it, "live" while a microphone is open); "history.read" →
// the history's records, newest first, each {"id", "at", "text", "written"}.
[[nodiscard]] Status add_round_test_commands(TestCommands& commands, Guarded<RoundState>& round_state);

}  // namespace qf
