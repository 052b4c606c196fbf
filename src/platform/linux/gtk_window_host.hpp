#pragma once
// The Linux window host on an X11 desktop: each window a GTK 3 window holding a WebKitGTK
// web view that loads the window's tokened page from the loopback page host. The page
// host stays what it is for the pages (tokens, guards, the bridge and its socket, events,
// location hashes); this host adds the native window around each page.
//
// Every GTK call runs on the process's GTK thread (GtkLoop). Changes are posted there in
// order and return at once; questions (sizes, scale, monitors, the cursor) are posted and
// waited for, with a time limit. The GTK thread never waits for the main thread or any
// other thread of the program.
//
// Windows: a window that must never take the focus (set_non_activating) refuses the focus
// on show and on click and is typed as a notification for the window manager; a
// click-through window has an empty input region; "always on top", "skip taskbar" (and
// pager), decorations, resizing, transparency and minimum sizes are the window's
// attributes. A window the user closes (or whose page closes itself) is destroyed, and so
// is its token, as if the core had closed it. A window that shows when drawn stays off
// screen on a show until its page has answered the page host's draw request, or for a
// bounded time (a page that hangs or does not load); a hide first calls the show off.
//
// Web views: they share one ephemeral web context (nothing of the pages is kept on disk)
// and one web process, draw without GL or compositing (the process environment says so),
// and run under memory-pressure limits. A page whose web process ended (a crash, the
// out-of-memory killer) is loaded again, with its window's token, and draws again for the
// next show. The views never leave the page host's origin and open no other window: a link
// the user follows to an http or https address goes to the URL opener instead. Requests for
// devices, location or notifications are refused. Developer tools are available only in
// debug builds.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/linux/gtk_loop.hpp"
#include "platform/linux/page_host.hpp"
#include "platform/url_opener.hpp"
#include "platform/window_host.hpp"

namespace qf {

class MainLoop;

enum class DeveloperTools { Off, On };

#ifdef NDEBUG
inline constexpr DeveloperTools BUILD_DEVELOPER_TOOLS = DeveloperTools::Off;
#else
inline constexpr DeveloperTools BUILD_DEVELOPER_TOOLS = DeveloperTools::On;
#endif

struct GtkWindowHostConfig {
    // How long a question to the GTK thread may take before it counts as failed.
    std::chrono::milliseconds answer_limit{5'000};
    // How long a show waits for a loaded page that hangs (silent, and waiting for no answer
    // of the core) to draw; then the window goes on screen as it is. Any page, one still
    // loading (at start, or loaded again) among them, is waited for at most the load wait.
    std::chrono::milliseconds draw_wait{1'000};
    std::chrono::milliseconds load_wait{10'000};
    // A page whose process ended is loaded again at once, unless it was loaded again less
    // than this ago: then once this has passed since.
    std::chrono::milliseconds reload_pause{10'000};
    // The windows' icon (PNG); empty: none.
    std::string_view icon_png;
    DeveloperTools developer_tools = BUILD_DEVELOPER_TOOLS;
    // One line each for what the host refuses or loses: a navigation away from the pages,
    // a web view's process that ended, a page that did not draw in time. Never an address
    // (it may carry a code or a token).
    std::function<void(std::string_view)> log;
};

class GtkWindowHost final : public WindowHost {
public:
    // Opens the display (starting the GTK thread on first use). Fails, saying why, when
    // there is no X display GTK can open. `pages`, `main_loop` and `opener` must outlive
    // the host; links are handed to `opener` on the main thread.
    [[nodiscard]] static Result<std::unique_ptr<GtkWindowHost>> start(MainLoop& main_loop, PageHost& pages,
                                                                      UrlOpener& opener,
                                                                      GtkWindowHostConfig config = {},
                                                                      DisplayEnvironment environment =
                                                                          current_display_environment());
    // Destroys every window of the host and waits until they are gone.
    ~GtkWindowHost() override;
    GtkWindowHost(const GtkWindowHost&) = delete;
    GtkWindowHost& operator=(const GtkWindowHost&) = delete;

    // WindowHost; every operation may be called from any thread.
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

    struct Core;

private:
    GtkWindowHost() = default;
    std::shared_ptr<Core> m_core;
};

}  // namespace qf
