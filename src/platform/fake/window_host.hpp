#pragma once
// An in-memory window host: windows are records, every call is kept, any operation can be
// told to fail, and tests invoke commands as a page would.

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "platform/window_host.hpp"

namespace qf {

class FakeWindowHost final : public WindowHost {
public:
    struct Window {
        WindowOptions options;
        bool visible = false;
        bool focused = false;
        bool ignore_cursor_events = false;
        bool non_activating = false;
        std::optional<PhysicalPosition> position;
        std::optional<PhysicalSize> outer_size;  // none: reading it fails
        std::optional<double> scale_factor = 1.0;  // none: reading it fails
        std::optional<Monitor> current_monitor;
        std::vector<std::string> hashes;
        std::vector<std::string> page_events;
        // A show held until finish_show, with what waits for it.
        bool show_pending = false;
        std::vector<std::function<void()>> when_shown;
    };
    struct Emitted {
        std::string label;
        std::string event;
        Json payload;
    };
    // The answer to one invoke; wait() before reading it.
    struct Answer {
        struct Reply {
            bool answered = false;
            bool resolved = false;
            Json value;
        };
        // True once answered, waiting at most `timeout`.
        bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5));
        [[nodiscard]] bool resolved() { auto r = reply.lock(); return r->resolved; }
        [[nodiscard]] Json value() { auto r = reply.lock(); return r->value; }

        Guarded<Reply> reply;
    };

    // WindowHost
    void set_invoke_handler(InvokeHandler handler) override;
    Status create_window(const WindowOptions& options) override;
    bool window_exists(std::string_view label) override;
    Status show(std::string_view label) override;
    void when_shown(std::string_view label, std::function<void()> done) override;
    Status hide(std::string_view label) override;
    Status focus(std::string_view label) override;
    Status unminimize(std::string_view label) override;
    Status close(std::string_view label) override;
    Status set_position(std::string_view label, PhysicalPosition position) override;
    Status set_inner_size(std::string_view label, LogicalSize size) override;
    Result<PhysicalSize> outer_size(std::string_view label) override;
    Result<double> scale_factor(std::string_view label) override;
    Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
    Status set_non_activating(std::string_view label) override;
    Result<CursorPosition> cursor_position() override;
    std::optional<Monitor> monitor_from_point(std::int32_t x, std::int32_t y) override;
    Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
    std::optional<Monitor> primary_monitor() override;
    Status emit(std::string_view label, std::string_view event, const Json& payload) override;
    Status dispatch_page_event(std::string_view label, PageEvent event) override;
    Status set_location_hash(std::string_view label, std::string_view hash) override;

    // Test controls.
    // Operations named here ("create_window", "show", "emit", ...) fail with "injected failure".
    void fail_operation(const std::string& name, bool fail = true);
    // While held, a show of a hidden window waits, as for its page to draw, until
    // finish_show puts it on screen.
    void hold_shows(bool hold = true);
    void finish_show(std::string_view label);
    void set_cursor(std::optional<CursorPosition> cursor);
    void set_monitors(std::vector<Monitor> monitors, std::optional<Monitor> primary);
    // Changes a window's record in place (sizes, scale, current monitor).
    void edit_window(std::string_view label, const std::function<void(Window&)>& edit);
    [[nodiscard]] std::optional<Window> window(std::string_view label);
    [[nodiscard]] std::vector<Emitted> emitted();
    // Called on the emitting thread after each recorded event, outside the fake's lock, so a
    // test can act at the moment an event goes out.
    void set_on_emit(std::function<void(const Emitted&)> on_emit);
    [[nodiscard]] std::vector<std::string> calls();  // "show hud", "hide hud", ...

    // Calls the invoke handler as the page in `label` would; the answer arrives in the
    // returned record when the handler (or a task it started) answers.
    std::shared_ptr<Answer> invoke(const std::string& label, const std::string& command, Json args);
    [[nodiscard]] bool last_invoke_was_unknown() const { return m_last_unknown; }

private:
    Status check(const char* operation, std::string_view label, bool needs_window = true);

    struct State {
        std::map<std::string, Window, std::less<>> windows;
        std::set<std::string> failing;
        std::optional<CursorPosition> cursor;
        std::vector<Monitor> monitors;
        std::optional<Monitor> primary;
        std::vector<Emitted> emitted;
        std::vector<std::string> calls;
        std::function<void(const Emitted&)> on_emit;
        bool hold_shows = false;
    };
    // Ends a window's pending show, on screen or not, and gives what waited for it.
    static std::vector<std::function<void()>> end_pending_show(Window& w, bool on_screen);
    Guarded<State> m_state;
    InvokeHandler m_handler;
    bool m_last_unknown = false;
};

}  // namespace qf
