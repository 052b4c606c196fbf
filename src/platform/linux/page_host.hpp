#pragma once
// The Linux window host: the program's pages served by a guarded loopback server, each
// window a page that a browser shows.
//
// Guards: every request names a live window token (256 bits from the system's generator,
// compared in constant time) or gets 404 without a body; the Host header must be exactly
// this server's "127.0.0.1:PORT" (no DNS rebinding); a WebSocket upgrade must come from
// exactly this origin; a request a browser marks as coming from another site is refused;
// no CORS header is ever sent; headers, bodies and messages are size-limited; every
// answer says "Cache-Control: no-store" and "Referrer-Policy: no-referrer".
//
// A window's page reaches the core through one WebSocket, opened by the bridge script that
// the host puts before the page's own scripts. On an X display the windows around the
// pages are the program's own (GtkWindowHost, which loads page_address). Without one, a
// window opens for a person as a Chromium app window through a one-time launch ticket that
// redirects to the tokened page, so no token is ever on a command line.
//
// Used alone, the host keeps what it cannot do as state: a browser window cannot be moved, hidden, raised, made click-through or kept from taking
// the focus by its page: position, size, visibility, focus, click-through and the
// non-activating style are kept as state and reported back as set. Monitors and the
// cursor are what set_screen gave (one 1920 x 1080 monitor by default, cursor unknown).
// A window that must never take the focus (non-activating) is never opened in a browser
// window, which always takes it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "platform/main_loop.hpp"
#include "platform/page_source.hpp"
#include "platform/test_control.hpp"
#include "platform/window_host.hpp"

namespace qf {

class PageServer;
class PageServerDelegate;

// Shows a page for a person: the one-time launch address and the window it belongs to.
using PageLauncher = std::function<Status(const std::string& url, const WindowOptions& options)>;

// Runs `program --app=URL --window-size=W,H` by argv, never through a shell.
[[nodiscard]] PageLauncher chromium_app_launcher(std::string program = "chromium");

struct PageHostConfig {
    std::size_t max_header_bytes = 8 * 1024;
    std::size_t max_body_bytes = 64 * 1024;        // test-control requests; pages send no body
    std::size_t max_message_bytes = 1024 * 1024;  // one message of a page
    std::size_t max_connections = 64;
    std::chrono::milliseconds request_timeout{30'000};
    std::chrono::milliseconds launch_ticket_lifetime{60'000};
    // Empty: the host shows no page by itself (tests open pages through the test channel).
    PageLauncher launcher;
    // The default window icon, given to every page as its icon.
    std::string_view icon_png;
};

class PageHost final : public WindowHost {
public:
    [[nodiscard]] static Result<std::unique_ptr<PageHost>> start(MainLoop& main_loop, PageSource pages,
                                                                 PageHostConfig config = {});
    // The host's request handling alone, as a server at 127.0.0.1:`port` would reach it:
    // nothing listens, and requests are handed to delegate() directly (the fuzz target).
    [[nodiscard]] static Result<std::unique_ptr<PageHost>> start_unserved(MainLoop& main_loop, PageSource pages,
                                                                          std::uint16_t port,
                                                                          PageHostConfig config = {});
    [[nodiscard]] PageServerDelegate& delegate();
    ~PageHost() override;
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    // "http://127.0.0.1:PORT"
    [[nodiscard]] std::string base_url() const;

    // A one-time address that opens the window's page; it expires unused after the
    // configured lifetime.
    [[nodiscard]] Result<std::string> launch_url(std::string_view label);

    // The window's page itself, "http://127.0.0.1:PORT/TOKEN/PAGE#HASH", for a web view of
    // the program's own that loads it: the token is in it, so it never goes on a command
    // line or to another program.
    [[nodiscard]] Result<std::string> page_address(std::string_view label);

    // Asks the window's page to draw what it is to show, before the window goes on screen:
    // at once when the page is connected, else when it connects. Its answer goes to the
    // drawn handler with the same request number. Hiding the window forgets the request.
    [[nodiscard]] Status ask_to_draw(std::string_view label, std::uint64_t request);
    // How the window's page stands with the core: whether a call of it waits for its
    // answer, and when it last sent a message or got an answer. None for a window that does
    // not exist.
    struct PageActivity {
        bool awaiting_answer = false;
        std::optional<std::chrono::steady_clock::time_point> last_exchange;
    };
    [[nodiscard]] std::optional<PageActivity> page_activity(std::string_view label);
    // Called, on the host's own thread, when a window's page has drawn for a request.
    void set_drawn_handler(std::function<void(const std::string& label, std::uint64_t request)> handler);

    // Serves the test-control channel with `commands`, to which it adds "page.open"
    // ({"label"} -> {"url"}), "page.windows" (the state of every window) and "page.calls"
    // ({"label"} -> {command: how many times that window's page invoked it}). Requests are
    // POST /_qf/test {"command", "args"} with "Authorization: Bearer TOKEN"; the reply is
    // {"ok": true, "value"} or {"ok": false, "error"}.
    [[nodiscard]] Result<TestControlHandover> enable_test_control(std::shared_ptr<TestCommands> commands);

    // The monitors, the primary one and the cursor that the window queries report.
    void set_screen(std::vector<Monitor> monitors, std::optional<Monitor> primary,
                    std::optional<CursorPosition> cursor);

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

    struct State;

private:
    PageHost() = default;
    std::shared_ptr<State> m_state;
    std::unique_ptr<PageServer> m_server;
};

}  // namespace qf
