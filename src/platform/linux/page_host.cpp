/*
 * Serves the windows' pages over loopback HTTP and keeps a registry that stands for the desktop's
 * windows. Each window gets a random token; a one-time ticket redirects the browser to the address
 * under that token, and the socket opened with the same token becomes the window's page. Calls
 * from the socket are parsed on arrival and posted to the main loop for the handler, and answers
 * return through a responder that holds the page and host weakly. One lock guards windows, tickets
 * and screen, and is released before a page, launcher or handler is called.
 */
#include "platform/linux/page_host.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <map>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/linux/page_bridge.hpp"
#include "platform/linux/page_server.hpp"
#include "platform/linux/spawn.hpp"

namespace qf {

namespace {

using Clock = std::chrono::steady_clock;

// Under a window's token, paths starting with this belong to the host; the page source is not
// asked for them.
constexpr std::string_view RESERVED = "/_qf/";
// Launch and test paths stand at the root, and are matched before the first segment is read as a
// token.
constexpr std::string_view LAUNCH_PREFIX = "/_qf/launch/";
constexpr std::string_view TEST_CONTROL_PATH = "/_qf/test";

// The base64url alphabet can stand in a path segment without escaping. A failure to get random
// bytes goes to the caller.
Result<std::string> fresh_token() {
    unsigned char bytes[32];
    TRY(random_bytes(bytes, sizeof bytes));
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Keeps what may stand in a URL path or fragment as it is; encodes every other byte.
std::string percent_encode(std::string_view text) {
    // The percent sign, question mark and hash sign are not in the list, so text cannot start an
    // escape, a query or a fragment.
    static constexpr std::string_view SAFE = "-._~/!$&'()*+,;=:@";
    std::string out;
    // Unsigned, so that bytes from 0x80 up are valid arguments for isalnum and index HEX within 0
    // to 15.
    for (unsigned char c : text) {
        if (std::isalnum(c) || SAFE.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            static constexpr char HEX[] = "0123456789ABCDEF";
            out += '%';
            // High half first: a space, 0x20, becomes %20.
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// Puts the bridge script (and the window icon) right after the page's <head> opening tag,
// so the bridge runs before any script of the page.
std::string with_bridge(std::string html, std::string_view token) {
    std::string tags = "<script src=\"/" + std::string(token) + "/_qf/bridge.js\"></script><link rel=\"icon\" href=\"/" +
                       std::string(token) + "/_qf/icon.png\">";
    // Compares the four characters after each opening bracket with "head" in any case, and needs a
    // closing bracket or white space next, so a header tag does not match.
    for (std::size_t at = 0; (at = html.find('<', at)) != std::string::npos; ++at) {
        if (at + 5 > html.size()) break;
        std::string name = ascii_lowered(std::string_view(html).substr(at + 1, 4));
        char next = at + 5 < html.size() ? html[at + 5] : '\0';
        if (name == "head" && (next == '>' || std::isspace(static_cast<unsigned char>(next)))) {
            // The tag may have attributes, so its end is searched for. For a plain head tag at 0
            // the end is 5 and the insertion goes to 6.
            std::size_t end = html.find('>', at);
            if (end == std::string::npos) break;
            html.insert(end + 1, tags);
            return html;
        }
    }
    // Without a complete head tag the text goes to the front, still before any script of the page.
    return tags + html;
}

// Also the reply to a refused token, Host or method, so a refusal looks the same as an absent
// page.
PageReply not_found() { return PageReply{404, {}, {}}; }

// Asks a page to draw what it is to show before its window goes on screen.
Json draw_message(std::uint64_t request) { return Json{{"type", "draw"}, {"id", request}}; }

PageReply json_reply(unsigned status, const Json& value) {
    return PageReply{status, {{"Content-Type", "application/json"}}, dump_compact(value)};
}

// The left and top edges belong to the rectangle, the right and bottom ones do not: x 0 with width
// 1920 holds 0 to 1919, and 1920 falls to the screen beside it. The sums are made in 64 bits, so a
// large width cannot overflow them.
bool contains(const PhysicalRect& r, std::int64_t x, std::int64_t y) {
    return x >= r.x && y >= r.y && x < r.x + static_cast<std::int64_t>(r.width) &&
           y < r.y + static_cast<std::int64_t>(r.height);
}

// Answers one invoke over the page's socket; a page that went away gets nothing.
class SocketResponder final : public InvokeResponder {
public:
    // Page and host are held weakly, so a slow command keeps neither alive.
    SocketResponder(std::weak_ptr<PageConnection> page, Json id, std::weak_ptr<PageHost::State> host,
                    std::string label)
        : m_page(std::move(page)), m_id(std::move(id)), m_host(std::move(host)), m_label(std::move(label)) {}
    // A command that drops its responder unanswered still settles the page's promise, as a
    // rejection; after an earlier answer this does nothing.
    ~SocketResponder() override { answer(false, "the command ended without an answer"); }
    void resolve(Json value) override { answer(true, std::move(value)); }
    void reject(Json value) override { answer(false, std::move(value)); }
    // Gone once the page is no longer its window's page: the window closed (at once, as the
    // host forgets it), its socket ended, or a newer page took its place.
    bool caller_gone() const override;

private:
    // Tells the host the page's call is answered.
    void answered(const std::shared_ptr<PageConnection>& page) const;
    void answer(bool ok, Json value) {
        // The first answer wins. The exchange tests and marks in one step, so two threads cannot
        // both send.
        if (m_answered.exchange(true)) return;
        auto page = m_page.lock();
        if (!page) return;
        // Noted before the send, so the call no longer counts as unanswered when the page gets its
        // reply.
        answered(page);
        Json message = {{"type", "reply"}, {"id", m_id}, {"ok", ok}, {ok ? "value" : "error", std::move(value)}};
        page->send(dump_compact(message));
    }
    std::weak_ptr<PageConnection> m_page;
    Json m_id;
    std::weak_ptr<PageHost::State> m_host;
    std::string m_label;
    std::atomic<bool> m_answered{false};
};

}  // namespace

// Passes the page's address as an app window. The size is given only when both sides are positive,
// rounded to whole numbers: 400.5 by 300 becomes 401,300.
PageLauncher chromium_app_launcher(std::string program) {
    return [program = std::move(program)](const std::string& url, const WindowOptions& options) -> Status {
        std::vector<std::string> args = {program, "--app=" + url};
        if (options.inner_size.width > 0 && options.inner_size.height > 0) {
            args.push_back("--window-size=" + std::to_string(std::lround(options.inner_size.width)) + "," +
                           std::to_string(std::lround(options.inner_size.height)));
        }
        auto pid = TRY_PREFIXED(program + ": ", spawn_program(std::move(args)));
        // The browser may stay for as long as its window.
        reap_in_background(pid);
        // Success means the process was started, not that the page has opened; that shows when its
        // socket connects.
        return {};
    };
}

// Shared by the server, the responders and the posted calls. Responders and test commands hold it
// weakly, a posted call strongly until it has run.
struct PageHost::State final : PageServerDelegate, std::enable_shared_from_this<PageHost::State> {
    struct Window {
        WindowOptions options;
        std::string token;
        std::string page_path;  // under the pages' origin, without "/" in front or a hash
        std::string hash;       // the location hash the page starts with, without "#"
        // What the host was last told, not what the browser shows: hiding a window changes these
        // marks and sends the page nothing.
        bool visible = false;
        bool focused = false;
        bool ignore_cursor_events = false;
        bool non_activating = false;
        std::optional<PhysicalPosition> position;
        // Starts as the size in the options and follows set_inner_size; later launches use this
        // one.
        LogicalSize inner_size;
        // Weak, so the registry does not keep a closed socket alive; expired means that no page is
        // connected.
        std::weak_ptr<PageConnection> page;
        // While this lies ahead, another show starts no second browser. Cleared when the page's
        // socket opens or the launch fails.
        std::optional<Clock::time_point> launch_pending_until;
        // The page's unanswered request to draw before its window goes on screen.
        std::optional<std::uint64_t> draw_request;
        // The page's calls not answered yet, and when it last sent a message or got an
        // answer: whether it is busy or hangs.
        std::uint64_t unanswered = 0;
        std::optional<Clock::time_point> last_exchange;
        // What the page invoked, by command (counted only while tests control the host).
        std::map<std::string, std::uint64_t, std::less<>> calls;
    };
    // The window's page under its token, with the location hash it starts with.
    static std::string page_target(const Window& w) {
        // With token T, path a.html and hash "x y" this gives /T/a.html#x%20y.
        std::string target = "/" + w.token + "/" + percent_encode(w.page_path);
        if (!w.hash.empty()) target += "#" + percent_encode(w.hash);
        return target;
    }
    // Names the window by label, so the page's address is made only when the ticket is spent and
    // follows a hash changed meanwhile.
    struct Ticket {
        std::string ticket;
        std::string label;
        Clock::time_point expires;
    };
    // Filled through set_screen; every answer about monitors and the cursor comes from here, not
    // from a desktop.
    struct Screen {
        std::vector<Monitor> monitors;
        std::optional<Monitor> primary;
        std::optional<CursorPosition> cursor;
    };
    // Lock order: the registry is a leaf; nothing is called while it is held.
    struct Registry {
        // The transparent comparison lets a string_view label be looked up without building a
        // string.
        std::map<std::string, Window, std::less<>> windows;
        std::vector<Ticket> tickets;
        Screen screen;
    };

    State(MainLoop& loop, PageSource source, PageHostConfig c)
        : main_loop(loop), pages(std::move(source)), config(std::move(c)) {
        // Stands in until set_screen is called, so that centring and scaling have a monitor to go
        // by.
        Monitor screen{"screen", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0};
        auto r = registry.lock();
        r->screen.monitors = {screen};
        r->screen.primary = screen;
    }

    MainLoop& main_loop;
    PageSource pages;
    PageHostConfig config;
    std::string host;    // "127.0.0.1:PORT"
    std::string origin;  // "http://127.0.0.1:PORT"

    void set_port(std::uint16_t port) {
        host = "127.0.0.1:" + std::to_string(port);
        origin = "http://" + host;
    }
    Guarded<Registry> registry;
    // Copied out before it is called, so no lock is held while a handler runs.
    Guarded<InvokeHandler> handler;
    Guarded<std::function<void(const std::string&, std::uint64_t)>> drawn_handler;
    std::atomic<bool> counting_calls{false};
    Guarded<std::shared_ptr<TestCommands>> test_commands;
    Guarded<std::string> test_token;

    // --- requests -------------------------------------------------------------------

    // The label of the window whose token this is; every token is compared, in constant time.
    std::optional<std::string> window_of_token(std::string_view token) {
        std::optional<std::string> found;
        auto r = registry.lock();
        for (const auto& [label, window] : r->windows) {
            if (constant_time_equal(window.token, token)) found = label;
        }
        // A copy, as the window may go once the lock is released; users of the label look it up
        // again.
        return found;
    }

    // A browser marks where a request comes from; only its own pages and typed or launched
    // addresses may reach the host. Clients that send no mark (tests, tools) are judged by
    // the token and Host alone.
    static bool fetch_site_allowed(const std::string& site) {
        // A request marked same-site, such as one from a page on another port of this address, is
        // refused like a cross-site one.
        return site.empty() || site == "same-origin" || site == "none";
    }

    // Replies through done at once, except for a test command, which is answered from the main
    // loop. Host and origin mark are checked first, then the two root paths, then the token, and
    // only then what lies under it.
    void handle_request(PageRequest request, std::function<void(PageReply)> done) override {
        if (request.host != host || !fetch_site_allowed(request.fetch_site)) return done(not_found());
        std::string path = request.target.substr(0, request.target.find_first_of("?#"));
        if (path == TEST_CONTROL_PATH) return test_control(std::move(request), std::move(done));
        // Comes after the test path, the only one that takes a POST and a body.
        if (request.method != "GET" || !request.body.empty()) return done(not_found());
        if (path.starts_with(LAUNCH_PREFIX)) return done(launch(path.substr(LAUNCH_PREFIX.size())));
        if (!path.starts_with("/")) return done(not_found());

        // In /T/a.html the slash is at 2, which gives the token T and the rest /a.html; /T alone
        // leaves the rest empty.
        std::size_t slash = path.find('/', 1);
        std::string token = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::string rest = slash == std::string::npos ? "" : path.substr(slash);
        if (!window_of_token(token)) return done(not_found());

        if (rest == "/_qf/bridge.js") {
            return done(
                {200, {{"Content-Type", "text/javascript; charset=utf-8"}}, std::string(page_bridge_script())});
        }
        // Without an icon in the config this falls through to the reserved check and is not found.
        if (rest == "/_qf/icon.png" && !config.icon_png.empty()) {
            return done({200, {{"Content-Type", "image/png"}}, std::string(config.icon_png)});
        }
        if (rest.starts_with(RESERVED)) return done(not_found());

        auto page = pages(rest);
        if (!page) return done(PageReply{500, {}, {}});
        PageReply reply{200, {{"Content-Type", page->content_type}}, std::move(page->body)};
        if (page->content_security_policy) reply.headers.emplace_back("Content-Security-Policy", *page->content_security_policy);
        // Goes by the path the source reports, not the one asked for. Scripts, images and other
        // files are sent unchanged.
        if (page->path.ends_with(".html")) reply.body = with_bridge(std::move(reply.body), token);
        done(std::move(reply));
    }

    // Trades a ticket for a redirect to its window's page. The ticket is found and removed under
    // one lock, so of two requests with the same ticket only one gets the redirect.
    PageReply launch(std::string_view ticket) {
        std::string target;
        {
            auto r = registry.lock();
            auto now = Clock::now();
            std::optional<std::size_t> found;
            for (std::size_t i = 0; i < r->tickets.size(); ++i) {
                // No break on a match, so the time taken does not tell the ticket's place in the
                // list.
                if (constant_time_equal(r->tickets[i].ticket, ticket)) found = i;
            }
            std::string label;
            if (found) {
                // The ticket is spent on first use, also when it came too late.
                if (r->tickets[*found].expires > now) label = r->tickets[*found].label;
                r->tickets.erase(r->tickets.begin() + static_cast<std::ptrdiff_t>(*found));
            }
            // Tickets nobody used go as well once their time is over, so the list does not keep
            // growing.
            std::erase_if(r->tickets, [&](const Ticket& t) { return t.expires <= now; });
            // create_window refuses an empty label, so an empty one here means an unknown or late
            // ticket.
            if (label.empty()) return not_found();
            auto it = r->windows.find(label);
            if (it == r->windows.end()) return not_found();
            target = page_target(it->second);
        }
        // A redirect rather than the page itself: the bridge script reads the token from the
        // address, and a reload must not need the spent ticket.
        return PageReply{302, {{"Location", target}}, {}};
    }

    // Runs a named command on the main loop. A command that fails still gets status 200, with ok
    // false and its error; 400 is for a body that names no command.
    void test_control(PageRequest request, std::function<void(PageReply)> done) {
        std::shared_ptr<TestCommands> commands = test_commands.copy();
        std::string token = test_token.copy();
        constexpr std::string_view BEARER = "Bearer ";
        if (!commands || token.empty() || request.method != "POST" || !request.authorization.starts_with(BEARER) ||
            !constant_time_equal(std::string_view(request.authorization).substr(BEARER.size()), token)) {
            return done(not_found());
        }
        auto body = parse_json(request.body);
        // is_object is tested before the reads by name, which throw on an array or a number.
        if (!body || !body->is_object() || !body->contains("command") || !(*body)["command"].is_string()) {
            return done(json_reply(400, {{"ok", false}, {"error", "expected {\"command\": NAME, \"args\": {...}}"}}));
        }
        std::string name = (*body)["command"];
        Json args = body->value("args", Json::object());
        // The closure owns the commands, the arguments and done, since it runs after this method
        // has returned.
        main_loop.post([commands, name = std::move(name), args = std::move(args), done = std::move(done)] {
            auto result = commands->run(name, args);
            if (result) {
                done(json_reply(200, {{"ok", true}, {"value", std::move(*result)}}));
            } else {
                done(json_reply(200, {{"ok", false}, {"error", result.error()}}));
            }
        });
    }

    // --- the pages' sockets ---------------------------------------------------------------

    Result<std::string> accept_socket(const PageRequest& request) override {
        // Stricter than for pages: Origin must be present and the host's own. A browser lets any
        // site's page open a WebSocket here and only marks where it came from.
        if (request.host != host || request.origin != origin || !fetch_site_allowed(request.fetch_site) ||
            request.method != "GET") {
            return fail("refused");
        }
        std::string path = request.target.substr(0, request.target.find_first_of("?#"));
        constexpr std::string_view SOCKET = "/_qf/socket";
        if (!path.starts_with("/") || !path.ends_with(SOCKET)) return fail("refused");
        // Takes the text between the first slash and the suffix: /T/_qf/socket has 13 characters
        // and the suffix 11, so one is left, T. For the bare suffix the count wraps round and the
        // text taken, _qf/socket, is no window's token.
        auto label = window_of_token(path.substr(1, path.size() - 1 - SOCKET.size()));
        if (!label) return fail("refused");
        return *label;
    }

    void socket_opened(const std::string& label, const std::shared_ptr<PageConnection>& connection) override {
        std::shared_ptr<PageConnection> previous;
        bool known = false;
        std::optional<std::uint64_t> draw_request;
        {
            auto r = registry.lock();
            if (auto it = r->windows.find(label); it != r->windows.end()) {
                known = true;
                previous = it->second.page.lock();
                // Set before the former page is closed, so that page's socket_closed finds another
                // connection here and leaves it in place.
                it->second.page = connection;
                it->second.launch_pending_until.reset();
                // Open calls of the former page are not this one's, and note_exchange ignores
                // their answers because the connection differs.
                it->second.unanswered = 0;
                it->second.last_exchange = Clock::now();
                draw_request = it->second.draw_request;
            }
        }
        // One socket per window: the newest page (after a reload, say) is the window's page.
        if (previous && previous != connection) previous->close();
        // The window may have closed between the acceptance of the socket and its opening.
        if (!known) connection->close();
        // The draw may have been asked for before a page was connected, or of a page since
        // reloaded.
        if (known && draw_request) connection->send(dump_compact(draw_message(*draw_request)));
    }

    // An older socket may end after a newer page took over, so only the current page is cleared. A
    // pending draw request stays for the next page.
    void socket_closed(const std::string& label, const std::shared_ptr<PageConnection>& connection) override {
        auto r = registry.lock();
        if (auto it = r->windows.find(label); it != r->windows.end() && it->second.page.lock() == connection) {
            it->second.page.reset();
        }
    }

    // Turns a text frame into at most one posted call. A drawn message is dealt with here, one
    // without a readable id is dropped, and the others are posted even when malformed, so that
    // their promise is settled.
    void socket_message(const std::string& label, const std::shared_ptr<PageConnection>& connection,
                        std::string text) override {
        // Even a text that cannot be read shows that the page is running.
        note_exchange(label, connection, Exchange::Message);
        auto message = parse_json(text);
        // A page's answer to a draw request is no call and gets no answer.
        if (message && message->is_object()) {
            const auto type = message->find("type");
            if (type != message->end() && type->is_string() && type->get<std::string>() == "drawn") {
                const auto drawn = message->find("id");
                if (drawn != message->end() && drawn->is_number_unsigned()) {
                    page_drawn(label, connection, drawn->get<std::uint64_t>());
                }
                // Also without a usable id: a drawn message is never taken for a call.
                return;
            }
        }
        // The page waits for an answer to every id it sent, so a message is answered
        // whenever its id can be read: from the parsed message, or, when the parser refused
        // the text, by a bounded scan of its outermost object. Without one there is nobody
        // to answer.
        std::optional<std::uint64_t> id;
        if (!message) {
            id = scan_top_level_unsigned(text, "id");
        } else if (const auto it = message->find("id"); it != message->end() && it->is_number_unsigned()) {
            // A negative, fractional or text id counts as none, so such a message gets no answer.
            id = it->get<std::uint64_t>();
        }
        if (!id) return;
        // Counted before the responder exists, whose answer takes the count down again.
        note_exchange(label, connection, Exchange::Call);
        // The responder keeps the connection that asked, so an answer never goes to a page that
        // took its place.
        InvokeRequest request{label, {}, Json::object(),
                              std::make_shared<SocketResponder>(connection, Json(*id), weak_from_this(), label)};
        if (!message) {
            request.malformed = "page message not read: " + message.error();
        } else if (auto why = invoke_form_error(*message)) {
            request.malformed = "page message not an invoke: " + std::string(*why);
        } else {
            request.command = message->find("cmd")->get<std::string>();
            if (counting_calls.load()) count_call(label, request.command);
            if (const auto args = message->find("args"); args != message->end()) request.args = std::move(*args);
        }
        // The strong pointer keeps the state alive until the loop has run the call, even if the
        // host is gone by then.
        main_loop.post([self = shared_from_this(), request = std::move(request)]() mutable {
            InvokeHandler current = self->handler.copy();
            // Kept apart because the request is moved into the handler; a handler that returns
            // false leaves the rejection to be sent from here.
            std::string name = request.command;
            auto responder = request.responder;
            if (!current || !current(std::move(request))) responder->reject("command " + name + " not found");
        });
    }

    // What keeps a parsed message with an id from being a call; none when it is one.
    static std::optional<std::string_view> invoke_form_error(const Json& message) {
        // Checked by type before reading: get() would throw on a value of another type.
        const auto type = message.find("type");
        if (type == message.end() || !type->is_string() || type->get<std::string>() != "invoke") {
            return "`type` is not \"invoke\"";
        }
        const auto cmd = message.find("cmd");
        if (cmd == message.end() || !cmd->is_string()) return "`cmd` is missing or not a string";
        const auto args = message.find("args");
        // Left out, args becomes an empty object; null is refused, being no object.
        if (args != message.end() && !args->is_object()) return "`args` is not an object";
        return std::nullopt;
    }

    // The answer to a draw request, from the window's current page only.
    void page_drawn(const std::string& label, const std::shared_ptr<PageConnection>& connection,
                    std::uint64_t request) {
        {
            auto r = registry.lock();
            auto it = r->windows.find(label);
            // With request 8 pending, a late answer to 7 is dropped and 8 stays open. After a hide
            // there is no request to match.
            if (it == r->windows.end() || it->second.page.lock() != connection || it->second.draw_request != request) {
                return;
            }
            // Cleared under the lock, so a page that was asked twice reports its drawing once.
            it->second.draw_request.reset();
        }
        auto drawn = drawn_handler.copy();
        if (drawn) drawn(label, request);
    }

    // What passed between the window's page and the core, when `connection` is still its page.
    enum class Exchange { Message, Call, Answer };
    void note_exchange(const std::string& label, const std::shared_ptr<PageConnection>& connection,
                       Exchange exchange) {
        auto r = registry.lock();
        auto it = r->windows.find(label);
        if (it == r->windows.end() || it->second.page.lock() != connection) return;
        Window& w = it->second;
        w.last_exchange = Clock::now();
        if (exchange == Exchange::Call) ++w.unanswered;
        // The count restarts at 0 with each new page; the test keeps an unsigned value from
        // wrapping round.
        if (exchange == Exchange::Answer && w.unanswered > 0) --w.unanswered;
    }

    void count_call(const std::string& label, const std::string& command) {
        auto r = registry.lock();
        if (auto it = r->windows.find(label); it != r->windows.end()) ++it->second.calls[command];
    }

    // --- windows --------------------------------------------------------------------------

    Result<std::string> make_ticket(std::string_view label) {
        auto ticket = TRY(fresh_token());
        auto r = registry.lock();
        if (!r->windows.contains(label)) return fail("window not found");
        auto now = Clock::now();
        std::erase_if(r->tickets, [&](const Ticket& t) { return t.expires <= now; });
        r->tickets.push_back({ticket, std::string(label), now + config.launch_ticket_lifetime});
        // Carries a ticket and not the window's token, because the address ends up on the
        // browser's command line, which other users can read.
        return "http://" + host + std::string(LAUNCH_PREFIX) + ticket;
    }

    // Opens the window's page for a person, unless it is open, opening, or must never
    // take the focus.
    Status present(std::string_view label) {
        // Having no launcher counts as success; the page can still be opened through launch_url.
        if (!config.launcher) return {};
        WindowOptions options;
        {
            auto r = registry.lock();
            auto it = r->windows.find(label);
            if (it == r->windows.end()) return fail("window not found");
            Window& w = it->second;
            if (w.non_activating || !w.page.expired()) return {};
            // A browser needs time to connect, so a second show within the ticket's lifetime is
            // ignored. After that the next one tries again.
            if (w.launch_pending_until && *w.launch_pending_until > Clock::now()) return {};
            // Marked under the same lock as the tests above, so two threads cannot both launch.
            w.launch_pending_until = Clock::now() + config.launch_ticket_lifetime;
            options = w.options;
            options.inner_size = w.inner_size;
        }
        // make_ticket takes the registry lock itself, so it runs after the block above has
        // released it.
        auto url = make_ticket(label);
        Status launched = url ? config.launcher(*url, options) : Status(fail(url.error()));
        if (!launched) {
            auto r = registry.lock();
            // Lets the next show try at once. The window is looked up again, as it may have closed
            // meanwhile.
            if (auto it = r->windows.find(label); it != r->windows.end()) it->second.launch_pending_until.reset();
        }
        return launched;
    }

    // Sends a message to the window's page when one is open. Fails when there is no window.
    Status send_to(std::string_view label, const Json& message) {
        std::shared_ptr<PageConnection> page;
        {
            auto r = registry.lock();
            auto it = r->windows.find(label);
            if (it == r->windows.end()) return fail("window not found");
            page = it->second.page.lock();
        }
        // With no page open the message is dropped and the call succeeds; callers whose change
        // must last store it in the window first.
        if (page) page->send(dump_compact(message));
        return {};
    }

    // Runs fn under the registry lock, so fn must not call anything that takes it again.
    template <class Fn>
    Status edit(std::string_view label, Fn&& fn) {
        auto r = registry.lock();
        auto it = r->windows.find(label);
        if (it == r->windows.end()) return fail("window not found");
        fn(it->second);
        return {};
    }

    // Where monitors overlap, the first in the given order wins.
    static std::optional<Monitor> monitor_at(const Screen& screen, std::int64_t x, std::int64_t y) {
        for (const auto& m : screen.monitors) {
            if (contains(m.bounds, x, y)) return m;
        }
        return std::nullopt;
    }

    // Goes by the window's top left corner alone. With no position, or one outside every monitor,
    // the primary is used, which may be missing too.
    static std::optional<Monitor> monitor_of(const Screen& screen, const Window& w) {
        if (w.position) {
            if (auto m = monitor_at(screen, w.position->x, w.position->y)) return m;
        }
        return screen.primary;
    }

    // Takes no lock: the caller must hold the registry. The token is left out of the result.
    Json describe(const std::string& label, const Window& w) {
        Json position = nullptr;
        if (w.position) position = {{"x", w.position->x}, {"y", w.position->y}};
        return {{"label", label},
                {"page", w.page_path},
                {"hash", w.hash},
                {"title", w.options.title},
                {"visible", w.visible},
                {"focused", w.focused},
                {"connected", !w.page.expired()},
                {"ignore_cursor_events", w.ignore_cursor_events},
                {"non_activating", w.non_activating},
                {"position", position},
                {"inner_size", {{"width", w.inner_size.width}, {"height", w.inner_size.height}}}};
    }
};

namespace {

// Defined down here because it needs the full definition of State.
void SocketResponder::answered(const std::shared_ptr<PageConnection>& page) const {
    if (const auto host = m_host.lock()) host->note_exchange(m_label, page, PageHost::State::Exchange::Answer);
}

bool SocketResponder::caller_gone() const {
    const auto page = m_page.lock();
    const auto host = m_host.lock();
    if (!page || !host) return true;
    auto r = host->registry.lock();
    const auto it = r->windows.find(m_label);
    // Compares connections, not just labels: a closed window may have been made again under the
    // same label.
    return it == r->windows.end() || it->second.page.lock() != page;
}

}  // namespace

Result<std::unique_ptr<PageHost>> PageHost::start(MainLoop& main_loop, PageSource pages, PageHostConfig config) {
    // Port 0 stands in until the listener knows the real one.
    std::unique_ptr<PageHost> host = TRY(start_unserved(main_loop, std::move(pages), 0, std::move(config)));
    // Read from the state, since config was moved into it.
    const PageHostConfig& c = host->m_state->config;
    PageServerLimits limits{c.max_header_bytes, c.max_body_bytes, c.max_message_bytes, c.max_connections,
                            c.request_timeout};
    host->m_server = TRY(PageServer::listen(limits, *host->m_state));
    // Set before the I/O thread starts, which only reads them.
    host->m_state->set_port(host->m_server->port());
    TRY(host->m_server->run());
    return host;
}

// Builds a host with no server of its own, for requests handed to delegate() directly; the port
// only shapes the Host and Origin expected.
Result<std::unique_ptr<PageHost>> PageHost::start_unserved(MainLoop& main_loop, PageSource pages, std::uint16_t port,
                                                           PageHostConfig config) {
    if (!pages) return fail("the page host needs a page source");
    std::unique_ptr<PageHost> host(new PageHost());
    host->m_state = std::make_shared<State>(main_loop, std::move(pages), std::move(config));
    host->m_state->set_port(port);
    return host;
}

PageServerDelegate& PageHost::delegate() { return *m_state; }

// The server was given a plain reference to the state, so it must end before the state is
// released.
PageHost::~PageHost() { m_server.reset(); }

std::string PageHost::base_url() const { return m_state->origin; }

Result<std::string> PageHost::launch_url(std::string_view label) { return m_state->make_ticket(label); }

// Unlike a launch address this one holds the window's token, and works again and again while the
// window exists.
Result<std::string> PageHost::page_address(std::string_view label) {
    auto r = m_state->registry.lock();
    auto it = r->windows.find(label);
    if (it == r->windows.end()) return fail("window not found");
    return m_state->origin + State::page_target(it->second);
}

// Registers three commands, then stores them with a fresh token. The storing comes last, so a
// failed registration does not open the test path.
Result<TestControlHandover> PageHost::enable_test_control(std::shared_ptr<TestCommands> commands) {
    if (!commands) return fail("no test commands");
    auto token = TRY(fresh_token());
    // The state comes to own the commands, so a strong pointer in them would form a cycle that is
    // never freed.
    std::weak_ptr<State> weak = m_state;
    auto opened = commands->add("page.open", [weak](const Json& args) -> Result<Json> {
        auto state = weak.lock();
        if (!state) return fail("the page host has stopped");
        if (!args.is_object() || !args.contains("label") || !args["label"].is_string()) {
            return fail("page.open needs {\"label\": TEXT}");
        }
        auto url = TRY(state->make_ticket(args["label"].get<std::string>()));
        return Json{{"url", url}};
    });
    if (!opened) return fail(opened.error());
    auto listed = commands->add("page.windows", [weak](const Json&) -> Result<Json> {
        auto state = weak.lock();
        if (!state) return fail("the page host has stopped");
        Json out = Json::array();
        auto r = state->registry.lock();
        for (const auto& [label, window] : r->windows) out.push_back(state->describe(label, window));
        return out;
    });
    if (!listed) return fail(listed.error());
    auto counted = commands->add("page.calls", [weak](const Json& args) -> Result<Json> {
        auto state = weak.lock();
        if (!state) return fail("the page host has stopped");
        if (!args.is_object() || !args.contains("label") || !args["label"].is_string()) {
            return fail("page.calls needs {\"label\": TEXT}");
        }
        auto r = state->registry.lock();
        auto it = r->windows.find(args["label"].get<std::string>());
        if (it == r->windows.end()) return fail("window not found");
        Json out = Json::object();
        for (const auto& [command, count] : it->second.calls) out[command] = count;
        return out;
    });
    if (!counted) return fail(counted.error());
    // Calls made before this are missing from what page.calls reports.
    m_state->counting_calls.store(true);
    m_state->test_commands.set(std::move(commands));
    m_state->test_token.set(token);
    return TestControlHandover{base_url(), token};
}

// Replaces all three under one lock, so no reader sees new monitors with the old primary. Windows
// keep their positions.
void PageHost::set_screen(std::vector<Monitor> monitors, std::optional<Monitor> primary,
                          std::optional<CursorPosition> cursor) {
    auto r = m_state->registry.lock();
    r->screen = {std::move(monitors), std::move(primary), cursor};
}

void PageHost::set_invoke_handler(InvokeHandler handler) { m_state->handler.set(std::move(handler)); }

// Registers the window and, when it is to be visible, opens its page. If that fails the window is
// removed again, which frees its label.
Status PageHost::create_window(const WindowOptions& options) {
    if (options.label.empty()) return fail("a window needs a label");
    std::string page = options.page;
    std::string hash;
    // The page a.html#keys gives the path a.html and the hash keys.
    if (auto at = page.find('#'); at != std::string::npos) {
        hash = page.substr(at + 1);
        page.resize(at);
    }
    while (page.starts_with("/")) page.erase(0, 1);
    auto token = TRY(fresh_token());
    {
        auto r = m_state->registry.lock();
        // Tested under the same lock as the insertion, so two callers cannot both take the label.
        if (r->windows.contains(options.label)) return fail("a window with label `" + options.label + "` already exists");
        State::Window w;
        w.options = options;
        w.token = std::move(token);
        w.page_path = std::move(page);
        w.hash = std::move(hash);
        w.visible = options.visible;
        // A window made hidden does not count as focused, whatever the options say.
        w.focused = options.visible && options.focused;
        w.inner_size = options.inner_size;
        if (options.centered && r->screen.primary) {
            const auto& m = *r->screen.primary;
            // The inner size is logical and the work area physical, so the size is scaled first.
            // In a work area of 1920 by 1080 at 0,0 with scale 1.25, a window of 800 by 600 takes
            // 1000 by 750 and lands at 460,165.
            double x = m.work_area.x + (m.work_area.width - options.inner_size.width * m.scale_factor) / 2;
            double y = m.work_area.y + (m.work_area.height - options.inner_size.height * m.scale_factor) / 2;
            w.position = PhysicalPosition{static_cast<std::int32_t>(std::lround(x)),
                                          static_cast<std::int32_t>(std::lround(y))};
        }
        r->windows.emplace(options.label, std::move(w));
    }
    if (options.visible) {
        if (auto shown = m_state->present(options.label); !shown) {
            auto r = m_state->registry.lock();
            r->windows.erase(options.label);
            return shown;
        }
    }
    return {};
}

bool PageHost::window_exists(std::string_view label) {
    auto registry = m_state->registry.lock();
    return registry->windows.contains(label);
}

// When the page is already connected only the mark changes; the browser's window is not raised.
Status PageHost::show(std::string_view label) {
    TRY(m_state->edit(label, [](State::Window& w) { w.visible = true; }));
    return m_state->present(label);
}

Status PageHost::hide(std::string_view label) {
    return m_state->edit(label, [](State::Window& w) {
        w.visible = false;
        w.focused = false;
        // An answer still on its way then matches nothing and does not reach the drawn handler.
        w.draw_request.reset();
    });
}

// A browser window cannot be held off screen until its page has drawn; the host never
// waits for one.
void PageHost::when_shown(std::string_view, std::function<void()> done) { done(); }

Status PageHost::ask_to_draw(std::string_view label, std::uint64_t request) {
    // Stored before it is sent, so an answer that comes back at once finds its request. A newer
    // request replaces an older one.
    TRY(m_state->edit(label, [request](State::Window& w) { w.draw_request = request; }));
    // A page that connects meanwhile is asked when it does; asking twice is harmless.
    return m_state->send_to(label, draw_message(request));
}

// Busy means at least one unanswered call. The time is empty until a page first connects; no
// result at all means there is no such window.
std::optional<PageHost::PageActivity> PageHost::page_activity(std::string_view label) {
    auto r = m_state->registry.lock();
    auto it = r->windows.find(label);
    if (it == r->windows.end()) return std::nullopt;
    return PageActivity{it->second.unanswered > 0, it->second.last_exchange};
}

void PageHost::set_drawn_handler(std::function<void(const std::string& label, std::uint64_t request)> handler) {
    m_state->drawn_handler.set(std::move(handler));
}

// Without a page the mark is still set and the call succeeds. Other windows keep their own marks.
Status PageHost::focus(std::string_view label) {
    TRY(m_state->edit(label, [](State::Window& w) { w.focused = true; }));
    return m_state->send_to(label, {{"type", "focus"}});
}

// The host tracks no minimized state, but an unknown label still fails as in the other calls.
Status PageHost::unminimize(std::string_view label) {
    return m_state->edit(label, [](State::Window&) {});
}

Status PageHost::close(std::string_view label) {
    std::shared_ptr<PageConnection> page;
    {
        auto r = m_state->registry.lock();
        auto it = r->windows.find(label);
        if (it == r->windows.end()) return fail("window not found");
        // Fetched before the erase, as the last message still needs the connection.
        page = it->second.page.lock();
        // The token dies with the window: its page and socket are refused from now on. So do
        // its unspent tickets, which would otherwise open a later window of the same label.
        r->windows.erase(it);
        std::erase_if(r->tickets, [&](const State::Ticket& t) { return t.label == label; });
    }
    if (page) {
        // Sent before the socket is closed, for the page to close its browser window itself.
        page->send(dump_compact(Json{{"type", "close"}}));
        page->close();
    }
    return {};
}

// Only recorded: an open browser window does not move, but the monitor found for the window
// follows.
Status PageHost::set_position(std::string_view label, PhysicalPosition position) {
    return m_state->edit(label, [&](State::Window& w) { w.position = position; });
}

Status PageHost::set_inner_size(std::string_view label, LogicalSize size) {
    return m_state->edit(label, [&](State::Window& w) { w.inner_size = size; });
}

// Scales the inner size and adds no frame: 400 by 300 at scale 1.5 gives 600 by 450.
Result<PhysicalSize> PageHost::outer_size(std::string_view label) {
    auto r = m_state->registry.lock();
    auto it = r->windows.find(label);
    if (it == r->windows.end()) return fail("window not found");
    auto monitor = State::monitor_of(r->screen, it->second);
    double scale = monitor ? monitor->scale_factor : 1.0;
    return PhysicalSize{static_cast<std::uint32_t>(std::lround(it->second.inner_size.width * scale)),
                        static_cast<std::uint32_t>(std::lround(it->second.inner_size.height * scale))};
}

Result<double> PageHost::scale_factor(std::string_view label) {
    auto r = m_state->registry.lock();
    auto it = r->windows.find(label);
    if (it == r->windows.end()) return fail("window not found");
    auto monitor = State::monitor_of(r->screen, it->second);
    return monitor ? monitor->scale_factor : 1.0;
}

Status PageHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
    return m_state->edit(label, [&](State::Window& w) { w.ignore_cursor_events = ignore; });
}

// From now on present opens nothing for this window, and no method takes the mark back. A page
// already open stays.
Status PageHost::set_non_activating(std::string_view label) {
    return m_state->edit(label, [](State::Window& w) { w.non_activating = true; });
}

Result<CursorPosition> PageHost::cursor_position() {
    auto r = m_state->registry.lock();
    if (!r->screen.cursor) return fail("the cursor position is unknown");
    return *r->screen.cursor;
}

std::optional<Monitor> PageHost::monitor_from_point(std::int32_t x, std::int32_t y) {
    auto r = m_state->registry.lock();
    return State::monitor_at(r->screen, x, y);
}

// An unknown window is an error; a window with no monitor to go by is a success that holds none.
Result<std::optional<Monitor>> PageHost::current_monitor(std::string_view label) {
    auto r = m_state->registry.lock();
    auto it = r->windows.find(label);
    if (it == r->windows.end()) return fail("window not found");
    return State::monitor_of(r->screen, it->second);
}

std::optional<Monitor> PageHost::primary_monitor() {
    auto registry = m_state->registry.lock();
    return registry->screen.primary;
}

Status PageHost::emit(std::string_view label, std::string_view event, const Json& payload) {
    // An event for a window that does not exist reaches nobody, as with no listener.
    if (!window_exists(label)) return {};
    // The bridge script passes over this type of message, so the page's own scripts see nothing of
    // it.
    return m_state->send_to(label, {{"type", "event"}, {"event", event}, {"payload", payload}});
}

// The bridge script drops a name that is not in its own list. With no page open the event is lost,
// not kept.
Status PageHost::dispatch_page_event(std::string_view label, PageEvent event) {
    return m_state->send_to(label, {{"type", "dom-event"}, {"name", page_event_name(event)}});
}

Status PageHost::set_location_hash(std::string_view label, std::string_view hash) {
    // Kept as well, so a page opened later starts at the same section.
    TRY(m_state->edit(label, [&](State::Window& w) { w.hash = std::string(hash); }));
    // Sent as it is; only page_target encodes the hash, for an address.
    return m_state->send_to(label, {{"type", "hash"}, {"hash", hash}});
}

}  // namespace qf
