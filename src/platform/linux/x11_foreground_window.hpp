#pragma once
// The foreground window on an X display and how privileged the process behind it is.
//
// The window is the one the window manager names active (_NET_ACTIVE_WINDOW on the root
// window), else the window with the input focus. Its process is the one the X server knows
// behind the window's client (X-Resource's client ids), when the server runs beside the
// program (it names the program's own process rightly); else the _NET_WM_PID of that window
// or of the nearest ancestor that has one. The server's word comes first because a client
// sets _NET_WM_PID itself, in its own process namespace: a sandboxed application names a
// process id that here is another process altogether (often one of root's). A window of
// another machine (WM_CLIENT_MACHINE names another host) has no process here.
//
// This system has no integrity labels; in their place a process counts as more privileged
// than the program when any of its user ids (real, effective, saved, file system) differs
// from the program's: a process of root, of another user, or one that changed its ids. The
// paste then refuses its window. The ids come from /proc/<pid>/status; a process whose
// status cannot be read has no level (and the paste refuses it too).
//
// Only an X display is served: in a Wayland session without one, or without any display,
// there is never a foreground window, so the paste's check is skipped.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "platform/foreground_window.hpp"
#include "platform/linux/x11_display.hpp"

namespace qf {

// The program's own user ids, and those of a process with any other.
inline constexpr IntegrityLevel SAME_USER_LEVEL = 0x2000;
inline constexpr IntegrityLevel OTHER_USER_LEVEL = 0x3000;

// The level of a process from the text of its /proc/<pid>/status, against the program's own
// status text: none when either has no well-formed "Uid:" line.
[[nodiscard]] std::optional<IntegrityLevel> process_level_from_status(std::string_view status,
                                                                      std::string_view own_status);

// Where a window's process comes from.
enum class WindowProcessSource {
    ServerThenProperty,  // the X server's word when it has one, else _NET_WM_PID
    Property,            // _NET_WM_PID alone
};

struct X11ForegroundConfig {
    // Where to find the display; none: this process's environment.
    std::optional<DisplayEnvironment> environment;
    WindowProcessSource process_source = WindowProcessSource::ServerThenProperty;
};

class X11ForegroundWindow final : public ForegroundWindow {
public:
    explicit X11ForegroundWindow(X11ForegroundConfig config = {});
    ~X11ForegroundWindow() override;
    X11ForegroundWindow(const X11ForegroundWindow&) = delete;
    X11ForegroundWindow& operator=(const X11ForegroundWindow&) = delete;

    // Opens the display. On failure (no display, Wayland, a display that cannot be opened) it
    // stays without a window and fails with a text containing X11_NOT_AVAILABLE_MARKER.
    [[nodiscard]] Status start();

    std::optional<WindowRef> foreground_window() override;
    ProcessId window_process_id(WindowRef window) override;
    std::unique_ptr<ProcessQuery> current_process() override;
    // Fails with the system's text when the process's status cannot be opened (it has ended,
    // or /proc hides it).
    Result<std::unique_ptr<ProcessQuery>> open_process(ProcessId process) override;

private:
    struct State {
        std::unique_ptr<X11Connection> connection;
        // The server knows its clients' processes, by the ids they have here.
        bool server_knows_processes = false;
    };
    X11ForegroundConfig m_config;
    Guarded<State> m_state;
};

}  // namespace qf
