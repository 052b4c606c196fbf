/*
 * Keeps windows, emitted events and a call log in one locked state, and answers host calls from
 * it. Most operations first pass through a common check that logs the call and applies injected
 * failures, then take the lock again to change or read the record. Callbacks for shows and emitted
 * events are copied or moved out under the lock and run after it is released, so they may call
 * back into the host. Invokes take another path: the handler gets a responder that writes into an
 * answer record shared with the caller.
 */
#include "platform/fake/window_host.hpp"

#include <utility>

namespace qf {

namespace {
class FakeResponder final : public InvokeResponder {
public:
    explicit FakeResponder(std::shared_ptr<FakeWindowHost::Answer> answer) : m_answer(std::move(answer)) {}
    void resolve(Json value) override { answer(true, std::move(value)); }
    void reject(Json value) override { answer(false, std::move(value)); }

private:
    void answer(bool resolved, Json value) {
        {
            auto reply = m_answer->reply.lock();
            // The first answer wins; a later resolve or reject is ignored.
            if (reply->answered) return;
            reply->value = std::move(value);
            reply->resolved = resolved;
            reply->answered = true;
        }
        // The value and the flags were set under one lock, so a waiter woken here that sees
        // answered also sees the matching value.
        m_answer->reply.notify_all();
    }
    std::shared_ptr<FakeWindowHost::Answer> m_answer;
};
}  // namespace

bool FakeWindowHost::Answer::wait(std::chrono::milliseconds timeout) {
    return reply.lock().wait_for(timeout, [](const Reply& r) { return r.answered; });
}

// Logs the call before any failure is decided, so failed calls also appear in calls(). The entry
// is the operation and label, as in "show hud", or the operation alone when the label is empty. An
// injected failure takes precedence over a missing window. It locks the state itself, so callers
// run it before taking the lock.
Status FakeWindowHost::check(const char* operation, std::string_view label, bool needs_window) {
    auto s = m_state.lock();
    s->calls.push_back(std::string(operation) + (label.empty() ? "" : " " + std::string(label)));
    if (s->failing.count(operation)) return fail("injected failure");
    if (needs_window && !s->windows.count(label)) return fail("window not found");
    return {};
}

// The handler lives outside the locked state and invoke reads it without a lock, so set it before
// other threads start invoking.
void FakeWindowHost::set_invoke_handler(InvokeHandler handler) { m_handler = std::move(handler); }

Status FakeWindowHost::create_window(const WindowOptions& options) {
    // The window is not expected to exist yet, so the check does not ask for it; a duplicate label
    // is refused below.
    TRY(check("create_window", options.label, false));
    auto s = m_state.lock();
    if (s->windows.count(options.label)) return fail("a window with label `" + options.label + "` already exists");
    Window w;
    w.options = options;
    w.visible = options.visible;
    // A window created hidden starts without focus, even if the options ask for it.
    w.focused = options.visible && options.focused;
    // The logical size is taken over as the physical one, as if at scale 1. Later calls to
    // set_inner_size leave this value alone; use edit_window to change it.
    w.outer_size = PhysicalSize{static_cast<std::uint32_t>(options.inner_size.width),
                                static_cast<std::uint32_t>(options.inner_size.height)};
    s->windows.emplace(options.label, std::move(w));
    return {};
}

bool FakeWindowHost::window_exists(std::string_view label) {
    auto state = m_state.lock();
    return state->windows.count(label) > 0;
}

// Defines an operation whose body runs under the lock on the window's record w. The method name
// doubles as the logged name and as the name to give fail_operation.
#define QF_FAKE_WINDOW_OP(name, body)                                   \
    Status FakeWindowHost::name(std::string_view label) {               \
        if (auto ok = check(#name, label); !ok) return ok;              \
        auto s = m_state.lock();                                        \
        Window& w = s->windows.find(label)->second;                     \
        body;                                                           \
        return {};                                                      \
    }
// Focusing one window does not clear the flag on the others.
QF_FAKE_WINDOW_OP(focus, w.focused = true)
QF_FAKE_WINDOW_OP(unminimize, (void)w)
QF_FAKE_WINDOW_OP(set_non_activating, w.non_activating = true)
#undef QF_FAKE_WINDOW_OP

std::vector<std::function<void()>> FakeWindowHost::end_pending_show(Window& w, bool on_screen) {
    // Call with the lock held. The callbacks are handed back for the caller to run after
    // unlocking, and the exchange leaves the list empty so that none runs twice.
    if (on_screen) w.visible = true;
    w.show_pending = false;
    return std::exchange(w.when_shown, {});
}

Status FakeWindowHost::show(std::string_view label) {
    TRY(check("show", label));
    auto s = m_state.lock();
    Window& w = s->windows.find(label)->second;
    // Only a hidden window can be held; showing a visible one succeeds at once.
    if (!w.visible && s->hold_shows) {
        w.show_pending = true;
    } else {
        w.visible = true;
    }
    return {};
}

// Runs done at once when no show is pending, which includes an unknown label. Otherwise done is
// kept until the show is finished, or ended by a hide or close.
void FakeWindowHost::when_shown(std::string_view label, std::function<void()> done) {
    {
        auto s = m_state.lock();
        auto it = s->windows.find(label);
        if (it != s->windows.end() && it->second.show_pending) {
            it->second.when_shown.push_back(std::move(done));
            return;
        }
    }
    done();
}

Status FakeWindowHost::hide(std::string_view label) {
    TRY(check("hide", label));
    std::vector<std::function<void()>> waiting;
    {
        auto s = m_state.lock();
        Window& w = s->windows.find(label)->second;
        // Hiding ends a held show without putting it on screen, yet its waiters still run. A
        // callback from when_shown therefore can't assume that the window is visible.
        waiting = end_pending_show(w, false);
        w.visible = false;
        w.focused = false;
    }
    for (auto& done : waiting) done();
    return {};
}

// Turning the hold off affects later shows only; those already pending still need finish_show.
void FakeWindowHost::hold_shows(bool hold) { auto state = m_state.lock(); state->hold_shows = hold; }

void FakeWindowHost::finish_show(std::string_view label) {
    std::vector<std::function<void()>> waiting;
    {
        auto s = m_state.lock();
        auto it = s->windows.find(label);
        // Without a pending show this does nothing, so a second call is harmless.
        if (it == s->windows.end() || !it->second.show_pending) return;
        waiting = end_pending_show(it->second, true);
    }
    for (auto& done : waiting) done();
}

Status FakeWindowHost::close(std::string_view label) {
    TRY(check("close", label));
    std::vector<std::function<void()>> waiting;
    {
        auto s = m_state.lock();
        auto it = s->windows.find(label);
        // Take the waiters out before the erase, which destroys the record that holds them.
        waiting = end_pending_show(it->second, false);
        s->windows.erase(it);
    }
    for (auto& done : waiting) done();
    return {};
}

Status FakeWindowHost::set_position(std::string_view label, PhysicalPosition position) {
    TRY(check("set_position", label));
    auto s = m_state.lock();
    s->windows.find(label)->second.position = position;
    return {};
}

Status FakeWindowHost::set_inner_size(std::string_view label, LogicalSize size) {
    TRY(check("set_inner_size", label));
    auto s = m_state.lock();
    s->windows.find(label)->second.options.inner_size = size;
    return {};
}

Result<PhysicalSize> FakeWindowHost::outer_size(std::string_view label) {
    TRY(check("outer_size", label));
    auto s = m_state.lock();
    const auto& size = s->windows.find(label)->second.outer_size;
    if (!size) return fail("outer size unavailable");
    return *size;
}

Result<double> FakeWindowHost::scale_factor(std::string_view label) {
    TRY(check("scale_factor", label));
    auto s = m_state.lock();
    const auto& scale = s->windows.find(label)->second.scale_factor;
    if (!scale) return fail("scale factor unavailable");
    return *scale;
}

Status FakeWindowHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
    TRY(check("set_ignore_cursor_events", label));
    auto s = m_state.lock();
    s->windows.find(label)->second.ignore_cursor_events = ignore;
    return {};
}

Result<CursorPosition> FakeWindowHost::cursor_position() {
    TRY(check("cursor_position", "", false));
    auto s = m_state.lock();
    if (!s->cursor) return fail("cursor position unavailable");
    return *s->cursor;
}

std::optional<Monitor> FakeWindowHost::monitor_from_point(std::int32_t x, std::int32_t y) {
    auto s = m_state.lock();
    for (const auto& m : s->monitors) {
        const auto& b = m.bounds;
        // The right and bottom edges are exclusive: a monitor at x 0 with width 1920 covers 0 to
        // 1919, so a point on a shared edge belongs to one monitor. The sums are done in 64 bits
        // so that they cannot overflow. Where bounds overlap, the first in the list wins.
        if (x >= b.x && y >= b.y && static_cast<std::int64_t>(x) < b.x + static_cast<std::int64_t>(b.width) &&
            static_cast<std::int64_t>(y) < b.y + static_cast<std::int64_t>(b.height)) {
            return m;
        }
    }
    return std::nullopt;
}

Result<std::optional<Monitor>> FakeWindowHost::current_monitor(std::string_view label) {
    TRY(check("current_monitor", label));
    auto s = m_state.lock();
    // Comes from the window's record, not from its position or the monitor list; set it with
    // edit_window. None is a successful answer.
    return s->windows.find(label)->second.current_monitor;
}

std::optional<Monitor> FakeWindowHost::primary_monitor() {
    auto state = m_state.lock();
    return state->primary;
}

Status FakeWindowHost::emit(std::string_view label, std::string_view event, const Json& payload) {
    // An event for a label with no window is still recorded and succeeds.
    TRY(check("emit", label, false));
    Emitted emitted{std::string(label), std::string(event), payload};
    std::function<void(const Emitted&)> on_emit;
    {
        auto state = m_state.lock();
        state->emitted.push_back(emitted);
        on_emit = state->on_emit;
    }
    if (on_emit) on_emit(emitted);
    return {};
}

Status FakeWindowHost::dispatch_page_event(std::string_view label, PageEvent event) {
    TRY(check("dispatch_page_event", label));
    auto s = m_state.lock();
    s->windows.find(label)->second.page_events.emplace_back(page_event_name(event));
    return {};
}

Status FakeWindowHost::set_location_hash(std::string_view label, std::string_view hash) {
    TRY(check("set_location_hash", label));
    auto s = m_state.lock();
    s->windows.find(label)->second.hashes.emplace_back(hash);
    return {};
}

void FakeWindowHost::fail_operation(const std::string& name, bool failing) {
    // The name must match the logged operation exactly. Methods that skip the check, such as
    // window_exists and primary_monitor, can't be made to fail.
    auto s = m_state.lock();
    if (failing) {
        s->failing.insert(name);
    } else {
        s->failing.erase(name);
    }
}

void FakeWindowHost::set_cursor(std::optional<CursorPosition> cursor) {
    auto state = m_state.lock();
    state->cursor = cursor;
}

void FakeWindowHost::set_monitors(std::vector<Monitor> monitors, std::optional<Monitor> primary) {
    auto s = m_state.lock();
    s->monitors = std::move(monitors);
    s->primary = std::move(primary);
}

void FakeWindowHost::edit_window(std::string_view label, const std::function<void(Window&)>& edit) {
    auto s = m_state.lock();
    // Unlike the other callbacks, edit runs with the lock held, so it should touch only the record
    // it is given. An unknown label is ignored.
    if (auto it = s->windows.find(label); it != s->windows.end()) edit(it->second);
}

std::optional<FakeWindowHost::Window> FakeWindowHost::window(std::string_view label) {
    auto s = m_state.lock();
    auto it = s->windows.find(label);
    if (it == s->windows.end()) return std::nullopt;
    return it->second;
}

std::vector<FakeWindowHost::Emitted> FakeWindowHost::emitted() {
    auto state = m_state.lock();
    return state->emitted;
}
std::vector<std::string> FakeWindowHost::calls() { auto state = m_state.lock(); return state->calls; }
void FakeWindowHost::set_on_emit(std::function<void(const Emitted&)> on_emit) {
    auto state = m_state.lock();
    state->on_emit = std::move(on_emit);
}

std::shared_ptr<FakeWindowHost::Answer> FakeWindowHost::invoke(const std::string& label, const std::string& command,
                                                               Json args) {
    // The caller and the responder share the answer, so a handler may keep the responder and
    // answer after this call returns.
    auto answer = std::make_shared<Answer>();
    InvokeRequest request{label, command, std::move(args), std::make_shared<FakeResponder>(answer)};
    // Unknown means that no handler is set or that the handler returned false.
    m_last_unknown = !m_handler || !m_handler(std::move(request));
    return answer;
}

}  // namespace qf
