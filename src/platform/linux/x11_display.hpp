#pragma once
// What the X11 services share: which display to open, and Xlib's process-wide error and
// I/O-error handlers.
//
// Xlib reports a protocol error, and the loss of a connection, through one handler each for
// the whole process; its defaults print and end the process. The handlers here are
// installed once: each connection opened through them has a sink that collects its errors
// and notes its loss, and the errors of every other display go to whatever handled them
// before (a test's own client, say).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct _XDisplay;  // Xlib's Display

namespace qf {

// Every X11 service that cannot reach a display says so with a text containing this.
inline constexpr std::string_view X11_NOT_AVAILABLE_MARKER = "not available here";

// The variables that tell which display the session has.
struct DisplayEnvironment {
    std::optional<std::string> display;          // DISPLAY
    std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
};
[[nodiscard]] DisplayEnvironment current_display_environment();

// The X display to open, or why there is none to use: "no X display (DISPLAY is not set)"
// or "a Wayland session without an X display". An X display inside a Wayland session
// (XWayland) is used.
[[nodiscard]] Result<std::string> x11_display_name(const DisplayEnvironment& environment);

// Errors and the loss of one connection, as seen by whichever thread talks to it.
struct X11ErrorSink {
    _XDisplay* display = nullptr;
    std::vector<unsigned char> errors;  // error codes since the last clear
    bool lost = false;
};

// Installs the handlers (once per process) and lets Xlib be used from several threads.
void install_x11_handlers();

// Puts the handlers back in front after a library replaced them with its own (GTK does when
// it opens its display), which then gets the errors of every display but the services'.
// Call it on the thread that uses that library, while none of its error traps is open.
void reclaim_x11_handlers();

// From now on the display's errors and loss go to `sink` (which names the display) instead
// of ending the process. The sink must outlive the connection; forget it after closing.
void watch_x11_errors(X11ErrorSink& sink);
void forget_x11_errors(const X11ErrorSink& sink);

// The text the server gives an error code.
[[nodiscard]] std::string x11_error_text(_XDisplay* display, unsigned char code);

// What a sync does with the events that have arrived: kept for the caller, or dropped (a
// connection that never reads its events would otherwise collect them).
enum class X11Events { Keep, Discard };

// A display connection of one service, closed when dropped, its errors in its sink. Not
// thread-safe: one thread at a time, or under its owner's lock.
class X11Connection {
public:
    // Opens `name` (install_x11_handlers first); fails with "cannot open the X display \"N\"".
    [[nodiscard]] static Result<std::unique_ptr<X11Connection>> open(const std::string& name);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    [[nodiscard]] _XDisplay* display() const { return m_sink.display; }
    [[nodiscard]] bool lost() const { return m_sink.lost; }
    [[nodiscard]] X11ErrorSink& sink() { return m_sink; }

    // Waits until the server has handled every request sent so far; fails with the first
    // error they caused (`what`: the step's name) or the loss of the connection. Clears the
    // errors either way.
    [[nodiscard]] Status sync(std::string_view what, X11Events events = X11Events::Keep);

private:
    X11Connection() = default;
    X11ErrorSink m_sink;
};

}  // namespace qf
