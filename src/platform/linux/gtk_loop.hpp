#pragma once
// The process's one GTK thread: GTK and the web views live on it and nowhere else.
//
// GTK can be set up once per process and then belongs to the thread that set it up, so the
// loop is process-wide: the first successful start makes the thread, which runs until the
// process stops it (before the exit-time destructors of the libraries GTK uses, which that
// thread would otherwise still reach). Other threads hand it work with post (in order) or
// ask (post and wait for the answer); the loop's own work never waits for another thread,
// so an ask always ends unless GTK itself is stuck, which its time limit covers.
//
// Only X11: GTK is told to use its X11 backend alone, and a session without an X display
// (none at all, or Wayland without Xwayland) gets no loop. GTK takes Xlib's process-wide
// error handlers when it opens its display; the X11 services' are put back in front of it.
//
// GDK and WebKit read the process environment as they start: set_process_environment
// (process_environment.hpp) runs first in the process. The loop sets no variable itself,
// as other threads run by then.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "platform/linux/x11_display.hpp"

namespace qf {

class GtkLoop {
public:
    // The running loop, started on the first call that finds an X display GTK can open.
    // Fails with why there is none: no X display, or GTK could not open it.
    [[nodiscard]] static Result<GtkLoop*> start(const DisplayEnvironment& environment);

    // Runs `fn` on the GTK thread after everything posted before it.
    void post(std::function<void()> fn);

    // Runs `fn` on the GTK thread and gives its value: at once when called there, else
    // after everything posted before it. Fails when no answer came within `limit`.
    template <class T>
    [[nodiscard]] Result<T> ask(std::function<T()> fn, std::chrono::milliseconds limit);

    [[nodiscard]] bool on_loop_thread() const;

    // Ends the loop once everything posted so far has run, and waits at most `limit` for
    // its thread; false when it was still running then. For the end of the process, after
    // the last window is gone: no loop starts again, and later work never runs.
    static bool stop(std::chrono::milliseconds limit);

    GtkLoop(const GtkLoop&) = delete;
    GtkLoop& operator=(const GtkLoop&) = delete;

private:
    GtkLoop() = default;
    void drain();
    static int drain_source(void* self);

    Guarded<std::vector<std::function<void()>>> m_queue;
};

template <class T>
Result<T> GtkLoop::ask(std::function<T()> fn, std::chrono::milliseconds limit) {
    if (on_loop_thread()) return fn();
    auto answer = std::make_shared<Guarded<std::optional<T>>>();
    post([answer, fn = std::move(fn)] {
        T value = fn();
        answer->set(std::move(value));
        answer->notify_all();
    });
    auto held = answer->lock();
    if (!held.wait_for(limit, [](const std::optional<T>& v) { return v.has_value(); })) {
        return fail("the window system did not answer in time");
    }
    return std::move(**held);
}

}  // namespace qf
