#pragma once
// Windows that host the program's pages, and the bridge between a page's
// `invoke(name, args)` and the core.
//
// Window operations are called on the main thread (MainLoop); an implementation may also
// accept them from other threads by forwarding them there. Pages reach the core only
// through the invoke handler; the core reaches pages only through events, a fixed set of
// DOM events and a change of the location hash: it never evaluates arbitrary script.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qf {

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct CursorPosition {
    double x = 0;
    double y = 0;
};

struct PhysicalRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalRect bounds;
    PhysicalRect work_area;
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

struct WindowOptions {
    std::string label;
    // Path of an embedded page, e.g. "index.html". A section follows "#"
    // ("settings.html#hotkey"): the page starts with that location hash, before its own
    // scripts run. No other script is ever put into a page.
    std::string page;
    std::string title;
    LogicalSize inner_size;
    std::optional<LogicalSize> min_inner_size;
    bool resizable = true;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focused = true;
    bool transparent = false;
    bool shadow = true;
    bool centered = false;  // centred on its monitor when created
    // Goes on screen only once its page has drawn what it is to show: each show first asks
    // the page (whose handler for it reads what it shows), and the window appears when the
    // page answers, or after a bounded wait when it does not. A window that may show a stale
    // or empty page otherwise (the HUD).
    bool show_when_drawn = false;
};

// The DOM events the core dispatches into a page; each is a plain Event without data.
enum class PageEvent { QuotaChanged, HistoryChanged, OutputLanguageChanged, UiLanguageChanged };
[[nodiscard]] std::string_view page_event_name(PageEvent event);

// Answers one invoke request exactly once, from any thread. An answer after the page went
// away is dropped. A responder dropped without an answer rejects with a generic text.
class InvokeResponder {
public:
    virtual ~InvokeResponder() = default;
    virtual void resolve(Json value) = 0;
    virtual void reject(Json value) = 0;
    // Whether the page that asked is gone (its window closed, or the page loaded anew): an
    // answer would reach nobody.
    [[nodiscard]] virtual bool caller_gone() const { return false; }
};

struct InvokeRequest {
    std::string window_label;
    std::string command;
    Json args;  // an object of named arguments
    std::shared_ptr<InvokeResponder> responder;
    // Set when the page's message was no well-formed call (no command name, arguments that
    // are no object, text the JSON reader refused) but named the call it waits on: why, for
    // the log. Command and arguments are then empty; the handler refuses the call.
    std::optional<std::string> malformed = std::nullopt;
};

// Called on the main thread for every invoke. Returns false, without answering, when the
// name is no command; the host then rejects with its own "command not found" text. A
// malformed request is always answered.
using InvokeHandler = std::function<bool(InvokeRequest)>;

class WindowHost {
public:
    virtual ~WindowHost() = default;

    virtual void set_invoke_handler(InvokeHandler handler) = 0;

    [[nodiscard]] virtual Status create_window(const WindowOptions& options) = 0;
    [[nodiscard]] virtual bool window_exists(std::string_view label) = 0;
    [[nodiscard]] virtual Status show(std::string_view label) = 0;
    // Calls `done` once the window is on screen after a show that waits for its page, or at
    // once when no such show is pending (the window is on screen, hidden, or does not exist).
    // A pending show that ends otherwise (the window hidden or closed first) calls it then. `done` runs on the calling thread or the main thread (never once the
    // main loop has ended); it must not block.
    virtual void when_shown(std::string_view label, std::function<void()> done) = 0;
    [[nodiscard]] virtual Status hide(std::string_view label) = 0;
    [[nodiscard]] virtual Status focus(std::string_view label) = 0;
    [[nodiscard]] virtual Status unminimize(std::string_view label) = 0;
    [[nodiscard]] virtual Status close(std::string_view label) = 0;

    [[nodiscard]] virtual Status set_position(std::string_view label, PhysicalPosition position) = 0;
    [[nodiscard]] virtual Status set_inner_size(std::string_view label, LogicalSize size) = 0;
    [[nodiscard]] virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;
    [[nodiscard]] virtual Result<double> scale_factor(std::string_view label) = 0;
    // Lets mouse input pass through the window to what lies below.
    [[nodiscard]] virtual Status set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
    // Makes the window one that never takes the keyboard focus when shown or clicked.
    [[nodiscard]] virtual Status set_non_activating(std::string_view label) = 0;

    [[nodiscard]] virtual Result<CursorPosition> cursor_position() = 0;
    [[nodiscard]] virtual std::optional<Monitor> monitor_from_point(std::int32_t x, std::int32_t y) = 0;
    [[nodiscard]] virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
    [[nodiscard]] virtual std::optional<Monitor> primary_monitor() = 0;

    // The framework event `event` with its payload, to the window's page.
    [[nodiscard]] virtual Status emit(std::string_view label, std::string_view event, const Json& payload) = 0;
    // window.dispatchEvent(new Event(name)) in the window's page.
    [[nodiscard]] virtual Status dispatch_page_event(std::string_view label, PageEvent event) = 0;
    // Sets location.hash of the window's page (the page switches its section on it).
    [[nodiscard]] virtual Status set_location_hash(std::string_view label, std::string_view hash) = 0;
};

}  // namespace qf
