#include "platform/linux/page_host.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include "account/session_store.hpp"
#include "base/clock.hpp"
#include "base/task_runtime.hpp"
#include "commands/dispatcher.hpp"
#include "state/i18n.hpp"
#include "surface/app_context.hpp"
#include "platform/main_loop.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/page_client.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::http_exchange;
using test::PageClient;

// Sets what nearly every test needs and leaves the other options at their defaults; tests that
// care about size, centring or focus change the returned value before they create the window.
WindowOptions window_spec(const std::string& label, const std::string& page, bool visible) {
    WindowOptions options;
    options.label = label;
    options.page = page;
    options.visible = visible;
    return options;
}

PageHostConfig with_launcher(PageLauncher launcher) {
    PageHostConfig config;
    config.launcher = std::move(launcher);
    return config;
}

// `extra` goes in as raw header text, so each header line in it has to end with "\r\n", as the
// callers do.
std::string get(const std::string& target, const std::string& host, const std::string& extra = "") {
    return test::http_get(target, host, extra);
}

std::uint16_t port_of(const PageHost& host) {
    return static_cast<std::uint16_t>(std::stoi(host.base_url().substr(host.base_url().rfind(':') + 1)));
}

// Creates a window and gives its token, read from the redirect of a launch ticket.
std::string create_window_token(PageHost& host, const std::string& label, const std::string& page) {
    // Hidden, so that creating the window does not call the launcher and the ticket can be taken
    // by hand below. The checks here are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(host.create_window(window_spec(label, page, false)).has_value());
    auto url = host.launch_url(label);
    EXPECT_TRUE(url.has_value());
    const std::string host_header = "127.0.0.1:" + std::to_string(port_of(host));
    auto answer = http_exchange(port_of(host), get(url->substr(("http://" + host_header).size()), host_header));
    EXPECT_EQ(answer.status, 302);
    std::smatch match;
    // Kept in a named string because the match below holds iterators into it, not copies.
    std::string location = answer.headers["location"];
    EXPECT_TRUE(std::regex_match(location, match, std::regex("/([A-Za-z0-9_-]{43})/.*"))) << location;
    return match[1];
}

// Runs a host on a main loop that has its own thread, while the test body stays on the test
// thread. Calls on `host` in the tests therefore come from outside the main thread, and handlers
// run beside the test's own code.
class PageHostTest : public ::testing::Test {
protected:
    // Every test begins with a host of the default configuration; one that needs another calls
    // start() again, which replaces this host.
    void SetUp() override { start({}); }

    // May be called repeatedly. Each call ends the previous host and loop and sets port,
    // host_header, origin, commands and control_token anew, so tokens, tickets and addresses from
    // before it are of no use afterwards.
    void start(PageHostConfig config) {
        stop();
        config.icon_png = window_icon_png_256();
        // A loop runs once; each start gets a fresh one.
        m_loop = std::make_unique<MainLoop>();
        // Waiting on this promise holds the host's start back until the loop has called the
        // callback given to run(). The wait is also why the thread can take the local promise by
        // reference.
        std::promise<void> ready;
        auto running = ready.get_future();
        m_loop_thread = std::thread([loop = m_loop.get(), &ready] { loop->run([&ready] { ready.set_value(); }); });
        running.wait();
        auto started = PageHost::start(*m_loop, page_source(m_context), std::move(config));
        ASSERT_TRUE(started.has_value()) << started.error();
        host = std::move(*started);
        port = port_of(*host);
        host_header = "127.0.0.1:" + std::to_string(port);
        origin = "http://" + host_header;
        // Installed before start() returns, so it is in place before a test can open a window and
        // send a message.
        host->set_invoke_handler([this](InvokeRequest request) { return handle(std::move(request)); });
        // The same registry serves the HTTP test channel and the fixture's direct commands->run(),
        // so a command that a test adds here can also be reached by POST.
        commands = std::make_shared<TestCommands>();
        auto handover = host->enable_test_control(commands);
        ASSERT_TRUE(handover.has_value());
        control_token = handover->token;
    }

    // The host goes first because it was started on *m_loop, then the loop is told to exit and its
    // thread joined. The joinable() check makes a second call, or one before the first start, do
    // nothing. Without the join, giving m_loop_thread a new thread or destroying it would end the
    // program.
    void stop() {
        host.reset();
        if (m_loop_thread.joinable()) {
            m_loop->request_exit(0);
            m_loop_thread.join();
        }
    }

    void TearDown() override { stop(); }

    // echo resolves with its arguments; on_main resolves with whether it ran on the main
    // thread; held keeps the responder for the test to answer later. A malformed message is
    // refused with why.
    bool handle(InvokeRequest request) {
        // Comes before the command names: a malformed request is answered with its reason whatever
        // its command says, which lets the tests read that reason from the reply.
        if (request.malformed) {
            request.responder->reject("malformed: " + *request.malformed);
        } else if (request.command == "echo") {
            request.responder->resolve(request.args);
        } else if (request.command == "on_main") {
            request.responder->resolve(m_loop->is_main_thread());
        } else if (request.command == "held") {
            // A promise takes one value, so a test can send "held" once; a second time would
            // throw. Nothing is answered here: the page waits until the test uses the responder.
            held.set_value(request.responder);
        } else if (request.command == "whoami") {
            request.responder->resolve(request.window_label);
        } else {
            // Returning false leaves the answer to the host, which the page sees as "command nope
            // not found" for a command called nope.
            return false;
        }
        return true;
    }

    std::string open_window(const std::string& label, const std::string& page = "index.html") {
        return create_window_token(*host, label, page);
    }

    // Runs the command in this process instead of through the HTTP test channel, so it needs no
    // token. An error becomes a null Json.
    Json windows() { return commands->run("page.windows", Json::object()).value_or(Json()); }

    // A window that is not listed counts as not connected, so waiting for false also succeeds once
    // the window itself is gone.
    bool connected(const std::string& label) {
        for (const auto& w : windows()) {
            if (w["label"] == label) return w["connected"].get<bool>();
        }
        return false;
    }

    // Waits for the host to see a socket come or go.
    ::testing::AssertionResult wait_connected(const std::string& label, bool expected) {
        // Polls because the client and the host learn of a connection or its end on different
        // threads; a single look right after connect() or close() could come too early.
        return test::eventually([&] { return connected(label) == expected; },
                                "the host to see the socket of " + label + (expected ? " come" : " go"));
    }

    AppContext m_context = generate_context(embedded_page_assets());
    std::unique_ptr<MainLoop> m_loop;
    std::thread m_loop_thread;
    // Declared after the loop and its thread, and therefore destroyed before them.
    std::unique_ptr<PageHost> host;
    std::uint16_t port = 0;
    std::string host_header, origin, control_token;
    std::shared_ptr<TestCommands> commands;
    // Filled by the "held" command on the main thread and read by the test through get_future().
    // The order of the two does not matter, since the promise keeps the value.
    std::promise<std::shared_ptr<InvokeResponder>> held;
};

TEST_F(PageHostTest, ServesATokenedPageWithItsGuardsAndTheBridgeFirst) {
    std::string token = open_window("hud");
    auto answer = http_exchange(port, get("/" + token + "/index.html", host_header));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["cache-control"], "no-store");
    EXPECT_EQ(answer.headers["referrer-policy"], "no-referrer");
    EXPECT_TRUE(answer.headers["content-security-policy"].starts_with("default-src 'self'; style-src 'self' "));
    // No access-control header may appear, since one could let a page of another origin read a
    // document that contains the token.
    for (const auto& [name, value] : answer.headers) EXPECT_FALSE(name.starts_with("access-control-")) << name;
    // The bridge's address is absolute and carries the token, while the page's own "waveform.js"
    // is relative and resolves below the token because the page itself is at /<token>/index.html.
    // The positions checked next give the order: <head>, bridge, first page script, so the bridge
    // exists before page code runs.
    std::size_t bridge = answer.body.find("<script src=\"/" + token + "/_qf/bridge.js\"></script>");
    ASSERT_NE(bridge, std::string::npos);
    EXPECT_LT(bridge, answer.body.find("<script src=\"waveform.js\">"));
    EXPECT_LT(answer.body.find("<head>"), bridge);

    auto script = http_exchange(port, get("/" + token + "/_qf/bridge.js", host_header));
    EXPECT_EQ(script.status, 200);
    EXPECT_NE(script.body.find("__QUILLFEN__"), std::string::npos);
    // A path without a file extension, and with a query, still gets a page, here one that loads
    // promotion.js.
    auto fallback = http_exchange(port, get("/" + token + "/settings?x=1", host_header));
    EXPECT_NE(fallback.body.find("promotion.js"), std::string::npos);
}

// Each refusal has to look the same, a 404 with an empty body, so the answer does not tell which
// of the checks failed.
TEST_F(PageHostTest, RefusesEveryRequestWithoutALiveTokenAndTheExactHost) {
    std::string token = open_window("hud");
    // Opened and closed again just to have a token that was once valid.
    std::string other = open_window("settings", "settings.html");
    ASSERT_TRUE(host->close("settings").has_value());
    std::string altered = token;
    // Picks a replacement that surely differs yet keeps the length and the alphabet, so nothing
    // but the token's value is wrong.
    altered[10] = altered[10] == 'A' ? 'B' : 'A';
    struct Case {
        std::string name, request;
    };
    const std::string page = "/" + token + "/index.html";
    const Case cases[] = {
        {"no token", get("/index.html", host_header)},
        {"root", get("/", host_header)},
        {"altered token", get("/" + altered + "/index.html", host_header)},
        {"token cut short", get("/" + token.substr(0, 42) + "/index.html", host_header)},
        {"closed window's token", get("/" + other + "/settings.html", host_header)},
        {"host by name", get(page, "localhost:" + std::to_string(port))},
        {"host without port", get(page, "127.0.0.1")},
        {"host with more", get(page, host_header + ".example")},
        {"no host", "GET " + page + " HTTP/1.0\r\n\r\n"},
        {"another site's fetch", get(page, host_header, "Sec-Fetch-Site: same-site\r\n")},
        {"a cross-site fetch", get(page, host_header, "Sec-Fetch-Site: cross-site\r\n")},
        {"a post", "POST " + page + " HTTP/1.1\r\nHost: " + host_header +
                       "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"},
        {"reserved path", get("/" + token + "/_qf/socket", host_header)},
        {"test channel by get", get("/_qf/test", host_header)},
        {"unknown ticket", get("/_qf/launch/" + token, host_header)},
    };
    for (const auto& c : cases) {
        auto answer = http_exchange(port, c.request);
        EXPECT_EQ(answer.status, 404) << c.name;
        EXPECT_EQ(answer.body, "") << c.name;
        EXPECT_EQ(answer.headers["content-length"], "0") << c.name;
    }
    // The control: the same page with a same-origin fetch is served, so the refusals above come
    // from what each case changed.
    EXPECT_EQ(http_exchange(port, get(page, host_header, "Sec-Fetch-Site: same-origin\r\n")).status, 200);
}

// Mixes good calls, calls with faults and unreadable text on one socket, then checks that each
// message with a usable id got the right reply and that the rest got none.
TEST_F(PageHostTest, APageInvokesOnTheMainThreadAndGetsItsReply) {
    std::string token = open_window("hud");
    PageClient page;
    ASSERT_TRUE(page.connect(port, "/" + token + "/_qf/socket", origin).has_value());
    page.invoke(1, "echo", {{"n", 7}});
    page.invoke(2, "on_main");
    page.invoke(3, "whoami");
    page.invoke(4, "nope");
    // From here on the messages are written by hand. Ids 5, 7 and 8 can be read although the
    // messages are not valid calls, so each gets an error reply; "not json" and the id -1 get no
    // reply at all.
    page.send(R"({"type":"invoke","id":5,"cmd":"echo","args":[1]})");
    page.send("not json");
    page.send(R"({"type":"invoke","id":-1,"cmd":"echo"})");
    page.send(R"({"type":5,"id":7,"cmd":"echo"})");
    page.send(R"({"type":"invoke","id":8,"cmd":"echo","cmd":"echo"})");
    page.invoke(6, "echo");
    // Messages are answered in order: once the last one's reply is in, every earlier one is.
    std::map<int, Json> replies;
    // Ends at the reply to id 6, the last message sent. If the socket closes or next() gives up
    // before that, the ASSERT ends the test instead of looping on.
    while (!replies.contains(6)) {
        auto reply = page.next();
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ((*reply)["type"], "reply");
        replies[(*reply)["id"].get<int>()] = *reply;
    }
    EXPECT_EQ(replies[1], (Json{{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", {{"n", 7}}}}));
    // The handler reports where it ran: true means the message was passed from the socket to the
    // main loop's thread.
    EXPECT_EQ(replies[2]["value"], true);
    EXPECT_EQ(replies[3]["value"], "hud");
    EXPECT_EQ(replies[4], (Json{{"type", "reply"}, {"id", 4}, {"ok", false}, {"error", "command nope not found"}}));
    // What is no call but names its id goes to the core, which refuses it.
    EXPECT_EQ(replies[5], (Json{{"type", "reply"},
                                {"id", 5},
                                {"ok", false},
                                {"error", "malformed: page message not an invoke: `args` is not an object"}}));
    EXPECT_EQ(replies[7]["error"], "malformed: page message not an invoke: `type` is not \"invoke\"");
    EXPECT_EQ(replies[8]["error"], "malformed: page message not read: duplicate key in JSON object");
    EXPECT_EQ(replies[6]["value"], Json::object());
    // operator[] adds an id it does not find, so a missing reply fails at its own check above, and
    // this count is there for the surplus: a reply to the id -1 would make nine.
    EXPECT_EQ(replies.size(), 8u);
}

// Checks the socket's handshake. It is stricter than a page request, as the Origin must also be
// exactly the host's own, in scheme, name and port.
TEST_F(PageHostTest, RefusesTheSocketWithoutTheExactOriginHostAndToken) {
    std::string token = open_window("hud");
    std::string socket = "/" + token + "/_qf/socket";
    struct Case {
        std::string name, target, origin, host;
    };
    const Case cases[] = {
        {"no origin", socket, "", ""},
        {"another port", socket, "http://127.0.0.1:1", ""},
        {"by name", socket, "http://localhost:" + std::to_string(port), ""},
        {"opaque origin", socket, "null", ""},
        {"secure scheme", socket, "https://" + host_header, ""},
        {"wrong host", socket, origin, "localhost:" + std::to_string(port)},
        {"no token", "/_qf/socket", origin, ""},
        {"wrong token", "/" + std::string(43, 'A') + "/_qf/socket", origin, ""},
        {"page path", "/" + token + "/index.html", origin, ""},
    };
    // Uses a new client for each attempt, so a refused handshake leaves nothing behind for the
    // next case.
    for (const auto& c : cases) {
        PageClient page;
        EXPECT_FALSE(page.connect(port, c.target, c.origin, c.host).has_value()) << c.name;
    }
    // With every part right the same target connects, so the token was live throughout and each
    // refusal is due to the changed part.
    PageClient page;
    EXPECT_TRUE(page.connect(port, socket, origin).has_value());
}

// A request's headers and a page's message are bounded: what stays within the limit passes,
// what goes beyond it is refused.
TEST_F(PageHostTest, RefusesHeadersAndMessagesBeyondTheirLimits) {
    struct Case {
        const char* name;
        PageHostConfig config;
        // Sizes of the filler text, not of the whole request or message, so each pair leaves room
        // for what surrounds it.
        std::size_t within_bytes, beyond_bytes;
        // Sends `bytes` of it and tells what came back.
        std::function<std::string(const std::string& token, std::size_t bytes)> send;
        const char* accepted;
        const char* refused;
    };
    PageHostConfig small_messages;
    // With this limit 900 characters of text still fit together with the few dozen bytes of JSON
    // around them, while 1100 are over 1024 by themselves. The headers case keeps the default
    // configuration.
    small_messages.max_message_bytes = 1024;
    const Case cases[] = {
        {"headers", {}, 4000, 9000,
         [this](const std::string& token, std::size_t bytes) {
             auto answer = http_exchange(port, get("/" + token + "/index.html", host_header,
                                                   "X-Big: " + std::string(bytes, 'a') + "\r\n"));
             return "status " + std::to_string(answer.status) + (answer.body.empty() ? ", no body" : ", a body");
         },
         "status 200, a body", "status 431, no body"},
        {"a page's message", small_messages, 900, 1100,
         [this](const std::string& token, std::size_t bytes) -> std::string {
             PageClient page;
             if (!page.connect(port, "/" + token + "/_qf/socket", origin)) return "no socket";
             page.invoke(1, "echo", {{"text", std::string(bytes, 'a')}});
             // A message over the limit gets no error reply: the socket is closed, next() fails,
             // and the close code tells why. 1009 is the WebSocket code for a message too big to
             // process.
             if (page.next()) return "a reply";
             return "closed with " + std::to_string(page.close_code());
         },
         "a reply", "closed with 1009"},
    };
    for (const auto& c : cases) {
        // The host is new for each case, so the token has to be taken after this. The lambdas in
        // the table read port, host_header and origin through `this` when they are called and so
        // see the new values.
        start(c.config);
        const std::string token = open_window("hud");
        EXPECT_EQ(c.send(token, c.within_bytes), c.accepted) << c.name;
        EXPECT_EQ(c.send(token, c.beyond_bytes), c.refused) << c.name;
    }
}

// A message nested deeper than any reader takes is refused like any malformed one, however
// deep: one 40,000 levels deep (80 KB) once overflowed the I/O thread's stack and ended the
// program. The page goes on working.
TEST_F(PageHostTest, AMessageNestedPastTheLimitIsRefusedAndThePageGoesOn) {
    std::string token = open_window("hud");
    PageClient page;
    ASSERT_TRUE(page.connect(port, "/" + token + "/_qf/socket", origin).has_value());
    // The message and its args are two levels; the arrays in args make up the rest.
    auto arrays = [](std::size_t levels) { return std::string(levels - 2, '[') + std::string(levels - 2, ']'); };
    auto message = [&](int id, std::size_t levels) {
        return R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"cmd":"echo","args":{"a":)" + arrays(levels) +
               "}}";
    };
    // Sends far past the limit, one level past it, exactly at it, and then a plain call. The two
    // in the middle pin the limit from both sides.
    page.send(message(1, 40'000));
    page.send(message(2, JSON_MAX_DEPTH + 1));
    page.send(message(3, JSON_MAX_DEPTH));
    page.invoke(4, "echo", {{"n", 4}});

    // A list instead of a map by id, so that the order of the replies and any repeated one can be
    // seen.
    std::vector<Json> replies;
    while (replies.empty() || replies.back()["id"] != 4) {
        auto reply = page.next();
        ASSERT_TRUE(reply.has_value()) << reply.error();
        replies.push_back(*reply);
    }
    ASSERT_EQ(replies.size(), 4u);
    for (int id : {1, 2}) {
        // Replies come in the order of the messages, so the one to id 1 stands at index 0 and the
        // one to id 2 at index 1.
        EXPECT_EQ(replies[id - 1]["id"], id);
        EXPECT_EQ(replies[id - 1]["error"], "malformed: page message not read: JSON nested deeper than 128 levels");
    }
    EXPECT_EQ(replies[2]["id"], 3);
    EXPECT_EQ(replies[2]["ok"], true);
    // The message at the limit comes back whole. The reply is as deep as the request was, with the
    // reply object and the value standing in for the message and args.
    EXPECT_EQ(dump_compact(replies[2]["value"]), "{\"a\":" + arrays(JSON_MAX_DEPTH) + "}");
    EXPECT_TRUE(connected("hud"));
}

// A responder can outlive the page it belongs to. Using it then must neither fail nor disturb the
// window's next page.
TEST_F(PageHostTest, AReplyAfterThePageWentAwayIsDropped) {
    std::string token = open_window("hud");
    auto page = std::make_unique<PageClient>();
    ASSERT_TRUE(page->connect(port, "/" + token + "/_qf/socket", origin).has_value());
    page->invoke(1, "held");
    auto future = held.get_future();
    // Bounded, so that a call that never reaches the handler fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto responder = future.get();
    page->close();
    page.reset();
    // Without this wait the answers below could go out while the host still has the socket, and
    // the test would check an ordinary reply.
    ASSERT_TRUE(wait_connected("hud", false));
    responder->resolve("too late");
    // A second answer through the same responder is also tried, and must have no effect either.
    responder->reject("still too late");

    // The host goes on serving a new page of the same window.
    PageClient again;
    ASSERT_TRUE(again.connect(port, "/" + token + "/_qf/socket", origin).has_value());
    again.invoke(2, "echo");
    // The first message the new page gets is the reply to its own call, so the late answers were
    // not passed on to it.
    EXPECT_EQ((*again.next())["id"], 2);
}

TEST_F(PageHostTest, AReplyAfterTheHostStoppedIsDropped) {
    std::string token = open_window("hud");
    PageClient page;
    ASSERT_TRUE(page.connect(port, "/" + token + "/_qf/socket", origin).has_value());
    page.invoke(1, "held");
    auto future = held.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto responder = future.get();
    // Ends the host while the test still holds the responder and the loop goes on running. The
    // resolve() that follows has no host to go to; the test passes if it returns and the teardown,
    // which resets the host a second time, completes.
    host.reset();
    responder->resolve("after the end");
}

// A window has one socket at a time: a second connection with the same token ends the first and
// takes over the host's messages.
TEST_F(PageHostTest, ANewPageReplacesTheWindowsOldSocket) {
    std::string token = open_window("hud");
    PageClient first, second;
    ASSERT_TRUE(first.connect(port, "/" + token + "/_qf/socket", origin).has_value());
    // Makes sure the host has registered the first socket before the second arrives; otherwise it
    // would not be settled which one replaces the other.
    ASSERT_TRUE(wait_connected("hud", true));
    ASSERT_TRUE(second.connect(port, "/" + token + "/_qf/socket", origin).has_value());
    // Fails because the host closed this socket. It also holds the event below back until the
    // replacement has happened.
    EXPECT_FALSE(first.next().has_value());
    ASSERT_TRUE(host->dispatch_page_event("hud", PageEvent::QuotaChanged).has_value());
    EXPECT_EQ((*second.next())["name"], "quota-changed");
}

TEST_F(PageHostTest, CarriesTheCoresMessagesAndEndsThePageOnClose) {
    std::string token = open_window("settings", "settings.html");
    PageClient page;
    ASSERT_TRUE(page.connect(port, "/" + token + "/_qf/socket", origin).has_value());
    // The messages below are meant for an open socket, so the host has to know of it first.
    ASSERT_TRUE(wait_connected("settings", true));
    ASSERT_TRUE(host->dispatch_page_event("settings", PageEvent::HistoryChanged).has_value());
    ASSERT_TRUE(host->set_location_hash("settings", "hotkey").has_value());
    ASSERT_TRUE(host->emit("settings", "phase", {{"detail", ""}, {"phase", "idle"}}).has_value());
    // Called before the page has read anything: the three messages sent earlier must still arrive,
    // in order, ahead of the close message.
    ASSERT_TRUE(host->close("settings").has_value());
    EXPECT_EQ(*page.next(), (Json{{"type", "dom-event"}, {"name", "history-changed"}}));
    EXPECT_EQ(*page.next(), (Json{{"type", "hash"}, {"hash", "hotkey"}}));
    EXPECT_EQ(*page.next(), (Json{{"type", "event"}, {"event", "phase"}, {"payload", {{"detail", ""}, {"phase", "idle"}}}}));
    EXPECT_EQ(*page.next(), (Json{{"type", "close"}}));
    // After the "close" message the socket itself ends, with 1000, the WebSocket code for a normal
    // closure.
    EXPECT_FALSE(page.next().has_value());
    EXPECT_EQ(page.close_code(), 1000);

    EXPECT_FALSE(host->window_exists("settings"));
    EXPECT_EQ(http_exchange(port, get("/" + token + "/settings.html", host_header)).status, 404);
    // The two ways to send differ for a window that is gone: a page event reports an error, while
    // emit() counts as done.
    EXPECT_FALSE(host->dispatch_page_event("settings", PageEvent::QuotaChanged).has_value());
    EXPECT_TRUE(host->emit("settings", "phase", Json::object()).has_value());
}

// A launch ticket opens its window's page once, while it lasts and while its window stands,
// and the address it makes carries no window token.
TEST_F(PageHostTest, ALaunchTicketOpensItsPageOnceWhileItAndItsWindowLast) {
    std::vector<std::string> launched;
    // Launches nothing and notes the URL instead, which is how the cases below get a ticket made
    // by the host itself.
    PageHostConfig launching = with_launcher([&](const std::string& url, const WindowOptions&) -> Status {
        launched.push_back(url);
        return {};
    });
    PageHostConfig short_lived;
    short_lived.launch_ticket_lifetime = 1ms;
    auto make_window = [this](bool visible) {
        EXPECT_TRUE(host->create_window(window_spec("settings", "settings.html#hotkey", visible)).has_value());
    };
    auto take_ticket = [this] { return host->launch_url("settings").value_or(""); };
    // Asks for a ticket as a browser would. A ticket answered with 302 is spent by this, which the
    // "used once already" case relies on.
    auto use = [this](const std::string& ticket) {
        return http_exchange(port, get(ticket.substr(origin.size()), host_header));
    };
    auto close_window = [this] { EXPECT_TRUE(host->close("settings").has_value()); };
    struct Case {
        const char* name;
        PageHostConfig config;
        // A function and not a ready string because the window must be made on the case's own
        // host, which exists only after start() in the loop below.
        std::function<std::string()> ticket;  // makes the window and gives the ticket, ready for use
        int status;
    };
    // Each case leads to one ticket and the status it must get. The closed and remade window has
    // the same label as before, yet the old ticket is refused, so a ticket belongs to one window
    // and not to its label. The case after it shows that the remade window's own ticket works.
    const Case cases[] = {
        {"handed to the launcher", launching,
         [&] {
             make_window(true);
             EXPECT_TRUE(host->show("settings").has_value());
             EXPECT_EQ(launched.size(), 1u);  // already opening: no second window
             return launched.empty() ? std::string() : launched[0];
         },
         302},
        {"taken for a window", {},
         [&] {
             make_window(false);
             return take_ticket();
         },
         302},
        {"used once already", launching,
         [&] {
             make_window(true);
             const std::string ticket = launched.empty() ? std::string() : launched[0];
             EXPECT_EQ(use(ticket).status, 302);
             return ticket;
         },
         404},
        {"expired", short_lived,
         [&] {
             make_window(false);
             const std::string ticket = take_ticket();
             std::this_thread::sleep_for(5ms);  // past the lifetime of 1 ms
             return ticket;
         },
         404},
        {"of a window since closed and made again", {},
         [&] {
             make_window(false);
             const std::string ticket = take_ticket();
             close_window();
             make_window(false);
             return ticket;
         },
         404},
        {"taken after the window was made again", {},
         [&] {
             make_window(false);
             close_window();
             make_window(false);
             return take_ticket();
         },
         302},
    };
    for (const auto& c : cases) {
        // Cleared for each case, since the functions take the first launched URL and would
        // otherwise find one from an earlier host.
        launched.clear();
        start(c.config);
        const std::string ticket = c.ticket();
        ASSERT_TRUE(ticket.starts_with(origin + "/_qf/launch/")) << c.name << ": " << ticket;
        auto answer = use(ticket);
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (answer.status != 302) continue;
        const std::string location = answer.headers["location"];
        std::smatch match;
        // The redirect keeps the page's "#hotkey" fragment after the token. The dot is escaped so
        // that it matches a dot alone.
        ASSERT_TRUE(std::regex_match(location, match, std::regex("/([A-Za-z0-9_-]{43})/settings\\.html#hotkey")))
            << c.name << ": " << location;
        // The ticket URL is what a launcher receives, so the window's token must not be part of
        // it; the token first appears in the redirect.
        EXPECT_EQ(ticket.find(match[1].str()), std::string::npos) << c.name;
    }
    EXPECT_FALSE(host->launch_url("nobody").has_value());
}

TEST_F(PageHostTest, AWindowThatMustNotTakeTheFocusIsNeverLaunched) {
    int launches = 0;
    // Turned on halfway through: the launcher holds a reference to it, so its later calls fail
    // without a new host.
    bool refuse = false;
    start(with_launcher([&](const std::string&, const WindowOptions&) -> Status {
        ++launches;
        if (refuse) return fail("no browser");
        return {};
    }));
    WindowOptions hud = window_spec("hud", "index.html", false);
    hud.focused = false;
    ASSERT_TRUE(host->create_window(hud).has_value());
    ASSERT_TRUE(host->set_non_activating("hud").has_value());
    // Shows the window in the host's records without calling the launcher, as the two checks below
    // confirm: no launch, yet visible.
    ASSERT_TRUE(host->show("hud").has_value());
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(windows()[0]["visible"], true);

    // From here the launcher fails, and the creation of a visible window has to fail with the
    // launcher's own error and leave no half-made window behind.
    refuse = true;
    WindowOptions signin = window_spec("signin", "signin.html", true);
    auto created = host->create_window(signin);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "no browser");
    EXPECT_FALSE(host->window_exists("signin"));
    // Still just the attempt for the sign-in window; the hud added none.
    EXPECT_EQ(launches, 1);
}

// The host keeps position, scale and cursor handling itself, so that they can be set and read back
// though no real window has them.
TEST_F(PageHostTest, KeepsTheStateABrowserWindowCannotHave) {
    WindowOptions options = window_spec("settings", "settings.html", false);
    options.inner_size = {760, 460};
    options.centered = true;
    ASSERT_TRUE(host->create_window(options).has_value());
    // Centring is worked out at creation, before the test sets a screen: (1920 - 760) / 2 = 580
    // and (1080 - 460) / 2 = 310, the middle of a 1920 by 1080 area.
    EXPECT_EQ(windows()[0]["position"], (Json{{"x", 580}, {"y", 310}}));

    // The left monitor covers x from -1600 up to 0, so its coordinates are negative, and its scale
    // of 1.5 differs from the main one's. A result taken from the wrong monitor would show.
    Monitor left{"left", {-1600, 0, 1600, 900}, {-1600, 0, 1600, 860}, 1.5};
    Monitor main{"main", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};
    host->set_screen({left, main}, main, CursorPosition{-10, 5});
    // Moves the window onto the left monitor, from which the next results follow: scale 1.5 and a
    // size of 760 * 1.5 = 1140 by 460 * 1.5 = 690.
    ASSERT_TRUE(host->set_position("settings", {-800, 100}).has_value());
    ASSERT_TRUE(host->set_ignore_cursor_events("settings", true).has_value());
    EXPECT_EQ(host->current_monitor("settings")->value(), left);
    EXPECT_EQ(*host->scale_factor("settings"), 1.5);
    EXPECT_EQ(*host->outer_size("settings"), (PhysicalSize{1140, 690}));
    EXPECT_EQ(host->monitor_from_point(-10, 5), left);
    // x = 5000 lies beyond both monitors, and the answer is no monitor rather than the nearest
    // one.
    EXPECT_EQ(host->monitor_from_point(5000, 5), std::nullopt);
    EXPECT_EQ(host->cursor_position()->x, -10);
    EXPECT_EQ(windows()[0]["ignore_cursor_events"], true);
    EXPECT_FALSE(host->set_position("nobody", {0, 0}).has_value());
}

TEST_F(PageHostTest, TheTestChannelNeedsItsTokenAndRunsCommandsOnTheMainThread) {
    // Reports the thread it ran on and the arguments it got, so one request shows both that the
    // channel hands over to the main thread and that it passes args on unchanged.
    ASSERT_TRUE(commands->add("check.main", [this](const Json& args) -> Result<Json> {
        return Json{{"main", m_loop->is_main_thread()}, {"args", args}};
    }));
    // Content-Length is taken from the body, and "Connection: close" asks the server to end the
    // connection after its answer.
    auto post = [&](const std::string& body, const std::string& token) {
        return http_exchange(port, "POST /_qf/test HTTP/1.1\r\nHost: " + host_header + "\r\nAuthorization: Bearer " + token +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
    std::string altered = control_token;
    altered[0] = altered[0] == 'A' ? 'B' : 'A';
    // A wrong or empty token gets 404 and not an authorisation error, the same status as a path
    // that is not served.
    EXPECT_EQ(post(R"({"command":"check.main"})", altered).status, 404);
    EXPECT_EQ(post(R"({"command":"check.main"})", "").status, 404);

    auto ran = post(R"({"command":"check.main","args":{"a":1}})", control_token);
    ASSERT_EQ(ran.status, 200);
    EXPECT_EQ(parse_json(ran.body).value(), (Json{{"ok", true}, {"value", {{"args", {{"a", 1}}}, {"main", true}}}}));
    auto unknown = post(R"({"command":"check.nothing"})", control_token);
    EXPECT_EQ(parse_json(unknown.body).value(), (Json{{"ok", false}, {"error", "unknown test command: check.nothing"}}));
    // With the right token a faulty body may be told apart: JSON that is not an object gets 400,
    // while an unknown command gets an ordinary JSON answer with ok false.
    EXPECT_EQ(post("[]", control_token).status, 400);

    ASSERT_TRUE(host->create_window(window_spec("hud", "index.html", false)).has_value());
    // page.open hands out a launch URL for a hidden window, which lets an outside test driver
    // reach the page; the redirect shows that the ticket in it is good.
    auto opened = post(R"({"command":"page.open","args":{"label":"hud"}})", control_token);
    std::string url = parse_json(opened.body).value()["value"]["url"];
    EXPECT_EQ(http_exchange(port, get(url.substr(origin.size()), host_header)).status, 302);
}

// The page host with the program's own dispatcher behind it, on an application of fakes:
// what becomes of a page's messages in the program.
class PageCommands : public ::testing::Test {
protected:
    // Starts no loop thread of its own: the host runs on the main loop that belongs to the fake
    // application.
    void SetUp() override {
        auto started = PageHost::start(commands.fake.main_loop, page_source(m_context));
        ASSERT_TRUE(started.has_value()) << started.error();
        host = std::move(*started);
        // Passes each request on to the program's invoke_handler, so the replies in these tests
        // carry its translated errors and its scheduling.
        host->set_invoke_handler([this](InvokeRequest request) {
            return invoke_handler(commands.fake.app, commands.services, std::move(request));
        });
    }

    // A page of the window `label` with its socket open.
    ::testing::AssertionResult connect(PageClient& page, const std::string& label, const std::string& file) {
        const std::string token = create_window_token(*host, label, file);
        const std::uint16_t port = port_of(*host);
        auto connected = page.connect(port, "/" + token + "/_qf/socket", "http://127.0.0.1:" + std::to_string(port));
        // Returned instead of asserted, so that the caller's ASSERT_TRUE ends the test itself and
        // prints the reason.
        if (!connected) return ::testing::AssertionFailure() << connected.error();
        return ::testing::AssertionSuccess();
    }

    // A session of an hour in the store: the account's commands reach the service.
    bool sign_in() {
        const Session session{"tok", "client", static_cast<std::int64_t>(unix_now_secs()) + 3600, "a@example.com", "u1"};
        return store_session(commands.fake.credentials, session).has_value();
    }

    test::CommandApp commands;
    AppContext m_context = generate_context(embedded_page_assets());
    std::unique_ptr<PageHost> host;  // ends before the application it calls into
};

// The threads of this process.
std::size_t thread_count() {
    std::size_t count = 0;
    // Linux keeps one entry per thread in this directory, so counting entries counts threads at
    // this moment.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The resident memory of this process, in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // Drops the six characters of "VmRSS:"; std::stol then skips the blanks and stops at the
        // unit, so "VmRSS:    5120 kB" gives 5120. The -1 below stands for a missing line.
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(PageCommands, EveryMessageThatNamesItsIdIsAnsweredOnceWithTheTranslatedRefusal) {
    PageClient page;
    ASSERT_TRUE(connect(page, "hud", "index.html"));
    // Adds the closing brace itself, so `rest` is the middle of the object, beginning with a
    // comma: call(3, R"(,"cmd":null)") gives {"type":"invoke","id":3,"cmd":null}. Nothing is
    // escaped, which is what allows broken JSON to be sent.
    auto call = [](int id, const std::string& rest) {
        return R"({"type":"invoke","id":)" + std::to_string(id) + rest + "}";
    };
    // Past the limit by two levels: the message, args and 128 arrays.
    const std::string deep = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
    const std::string not_call = "page message not an invoke: ";
    const std::string not_read = "page message not read: ";
    // The id in each row must equal its place in the table, counted from 1, since the check below
    // counts along instead of reading it. Rows 12 and 13 are written out because call() fixes the
    // type. Row 5 never closes its brackets, yet the depth is reported, not the broken syntax. Row
    // 8 is joined from pieces because a string made from one literal would end at the NUL.
    const struct {
        const char* name;
        std::string text;
        // The exact reason, which goes to the log; the page itself gets just the translated text.
        std::string logged;
    } refused[] = {
        {"cmd missing", call(1, R"(,"args":{})"), not_call + "`cmd` is missing or not a string"},
        {"cmd not a string", call(2, R"(,"cmd":["ui_bundle"])"), not_call + "`cmd` is missing or not a string"},
        {"cmd null", call(3, R"(,"cmd":null)"), not_call + "`cmd` is missing or not a string"},
        {"nesting past the limit", call(4, R"(,"cmd":"ui_bundle","args":{"a":)" + deep + "}"),
         not_read + "JSON nested deeper than 128 levels"},
        {"far past the limit", call(5, R"(,"cmd":"ui_bundle","args":)" + std::string(40'000, '[')),
         not_read + "JSON nested deeper than 128 levels"},
        {"repeated key", call(6, R"(,"cmd":"ui_bundle","cmd":"current_phase")"),
         not_read + "duplicate key in JSON object"},
        {"repeated key in args", call(7, R"(,"cmd":"ui_bundle","args":{"a":1,"a":2})"),
         not_read + "duplicate key in JSON object"},
        {"NUL byte", call(8, std::string(R"(,"cmd":"ui_bun)") + '\0' + R"(dle")"), not_read + "NUL byte in the JSON text"},
        {"args an array", call(9, R"(,"cmd":"ui_bundle","args":[1])"), not_call + "`args` is not an object"},
        {"args a text", call(10, R"(,"cmd":"ui_bundle","args":"x")"), not_call + "`args` is not an object"},
        {"args null", call(11, R"(,"cmd":"ui_bundle","args":null)"), not_call + "`args` is not an object"},
        {"type missing", R"({"id":12,"cmd":"ui_bundle"})", not_call + "`type` is not \"invoke\""},
        {"type another", R"({"type":"reply","id":13,"cmd":"ui_bundle"})", not_call + "`type` is not \"invoke\""},
        {"broken after the id", call(14, R"(,"cmd":"ui_bundle",)"), not_read + "invalid JSON"},
    };
    // Without an id that can be read there is nobody to answer.
    const std::string unanswerable[] = {
        R"({"type":"invoke","cmd":"ui_bundle"})",
        R"({"type":"invoke","id":"15","cmd":"ui_bundle"})",
        R"({"type":"invoke","id":-16,"cmd":"ui_bundle"})",
        R"({"type":"invoke","id":17,"id":18,"cmd":"ui_bundle"})",
        R"([{"type":"invoke","id":19,"cmd":"ui_bundle"}])",
        "no JSON at all",
    };
    // Begins before the first message is sent, so no refusal's log line is missed.
    test::LogCapture log;
    for (const auto& row : refused) page.send(row.text);
    // These carry no id, or one that is a text, negative, repeated, or inside an array. They must
    // bring neither a reply nor a "page message" log line, which the two comparisons at the end
    // would show.
    for (const auto& text : unanswerable) page.send(text);
    // Messages are answered in order: once this call's reply is in, every earlier one is.
    page.invoke(100, "current_phase");

    std::map<int, std::vector<Json>> replies;
    for (;;) {
        auto reply = page.next();
        ASSERT_TRUE(reply.has_value()) << reply.error();
        const int id = (*reply)["id"].get<int>();
        // The last call's own reply is not stored, so the map holds just what came before it.
        if (id == 100) break;
        replies[id].push_back(*reply);
    }
    std::vector<std::string> expected_log;
    int id = 0;
    for (const auto& row : refused) {
        ++id;
        EXPECT_EQ(replies[id].size(), 1u) << row.name;
        // Avoids reading element 0 of an empty list; the EXPECT above has already recorded the
        // missing reply.
        if (replies[id].empty()) continue;
        EXPECT_EQ(replies[id][0], (Json{{"type", "reply"}, {"id", id}, {"ok", false}, {"error", t("error.fix_request")}}))
            << row.name;
        expected_log.push_back(row.logged);
    }
    // An answer to one of the messages without a usable id would add an entry and break this
    // count.
    EXPECT_EQ(replies.size(), std::size(refused));
    // Both sides of the reply check go through t(), so they would agree on any text; this line
    // ties the key to its real wording.
    EXPECT_EQ(t("error.fix_request"), "That request was malformed — try once more");
    auto lines = log.lines();
    // Keeps the refusal lines and drops whatever else was logged meanwhile. Their order stays, so
    // the comparison also checks that they were logged in the order sent.
    std::erase_if(lines, [](const std::string& line) { return !line.starts_with("page message "); });
    EXPECT_EQ(lines, expected_log);

    // The page goes on, and nothing more came for the refused ones.
    page.invoke(101, "ui_bundle");
    // Replies keep their order, so a late second answer to a refused message would turn up here in
    // place of 101.
    auto next = page.next();
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ((*next)["id"], 101);
    EXPECT_EQ((*next)["ok"], true);
}

// Commands that wait for the network run a few at a time, whatever a page sends: the rest
// wait their turn without holding a thread, and the main thread goes on answering.
TEST_F(PageCommands, AThousandQuotaCallsRunAFewAtATimeAndEachIsAnsweredOnce) {
    ASSERT_TRUE(sign_in());
    // The service answers nobody until the gate opens; then it cannot be reached.
    Guarded<bool> gate{false};
    // Blocks the thread that makes the request until the gate opens, which keeps each running
    // quota call in its thread while the test measures.
    commands.fake.http.respond_with([&gate](const HttpRequest&) -> Result<HttpResponse, HttpError> {
        auto open = gate.lock();
        open.wait([](bool is_open) { return is_open; });
        return fail(HttpError{HttpErrorKind::Other, "no route to the service"});
    });
    // Opens the gate on every way out, also when an ASSERT returns early; otherwise the held
    // requests would wait for ever and the teardown with them. It is declared after the gate and
    // is therefore destroyed before it.
    struct OpenAtTheEnd {
        Guarded<bool>& gate;
        ~OpenAtTheEnd() {
            gate.set(true);
            gate.notify_all();
        }
    } open_at_the_end{gate};

    PageClient page;
    ASSERT_TRUE(connect(page, "settings", "settings.html"));
    constexpr int CALLS = 1000;
    // Measured once the page is connected, so that the threads of the host and its socket are
    // already in the baseline.
    const std::size_t threads_before = thread_count();
    const long memory_before = resident_kib();
    for (int id = 1; id <= CALLS; ++id) page.invoke(id, "quota");
    // Answered by the main thread after it dispatched every call before it.
    page.invoke(CALLS + 1, "get_settings");
    // The first reply is the one to the last call, although a thousand calls came before it: they
    // are all waiting and the main thread is not.
    auto sentinel = page.next();
    ASSERT_TRUE(sentinel.has_value()) << sentinel.error();
    EXPECT_EQ((*sentinel)["id"], CALLS + 1);
    EXPECT_EQ((*sentinel)["ok"], true);
    const std::size_t threads_during = thread_count();
    const long memory_during = resident_kib();
    EXPECT_LE(threads_during, threads_before + QUEUED_BLOCKING_THREADS);
    // The fake records a request before it is answered, so at this point the list holds the calls
    // now blocked at the gate. The others have not reached the service.
    EXPECT_LE(commands.fake.http.sent().size(), QUEUED_BLOCKING_THREADS);
    // 16 * 1024 KiB is 16 MiB, or about 16 KiB for each of the thousand waiting calls.
    EXPECT_LT(memory_during - memory_before, 16 * 1024) << "KiB more while the calls wait";
    std::cout << "threads: " << threads_before << " before, " << threads_during << " during; resident memory: "
              << memory_before << " KiB before, " << memory_during << " KiB during\n";

    gate.set(true);
    gate.notify_all();
    std::map<int, int> answers;
    for (int i = 0; i < CALLS; ++i) {
        auto reply = page.next();
        ASSERT_TRUE(reply.has_value()) << reply.error() << " after " << i << " answers";
        EXPECT_EQ((*reply)["error"], t("error.network"));
        ++answers[(*reply)["id"].get<int>()];
    }
    // A thousand different ids, each answered once, with 1 the lowest and 1000 the highest:
    // together these leave no id out and let no foreign one in.
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(CALLS));
    for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << "call " << id;
    EXPECT_EQ(answers.begin()->first, 1);
    EXPECT_EQ(answers.rbegin()->first, CALLS);
    page.invoke(CALLS + 2, "get_settings");
    // The next reply belongs to the new call, so no surplus quota answer was still on its way.
    auto last = page.next();
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_EQ((*last)["id"], CALLS + 2);
    // One request per quota call: none was merged with another or given up, and get_settings sent
    // none.
    EXPECT_EQ(commands.fake.http.sent().size(), static_cast<std::size_t>(CALLS));
}

// The service holds every read of the account's stats until the gate opens (at the latest
// when this goes); every other request fails at once, as without a route to the service.
struct HeldStats {
    explicit HeldStats(FakeHttp& http) : http(http) {
        // Copies the shared pointer into the handler instead of capturing `this`, so a request
        // still waiting keeps the gate alive. The member is ready here because its initialiser
        // runs before the constructor's body.
        http.respond_with([gate = gate](const HttpRequest& request) -> Result<HttpResponse, HttpError> {
            if (request.url.ends_with("/api/v1/user/stats")) {
                auto open = gate->lock();
                open.wait([](bool is_open) { return is_open; });
            }
            return fail(HttpError{HttpErrorKind::Other, "no route to the service"});
        });
    }
    // Lets the held requests go when a test ends early by an ASSERT, so that the teardown does not
    // wait for them.
    ~HeldStats() { open(); }
    void open() {
        gate->set(true);
        gate->notify_all();
    }
    // The quota calls that reached the service.
    std::size_t requests() const {
        // Counts from the fake's record of all requests, so it is a running total that includes
        // finished calls, not the number held at the moment.
        std::size_t count = 0;
        for (const auto& sent : http.sent()) count += sent.request.url.ends_with("/api/v1/user/stats") ? 1 : 0;
        return count;
    }
    FakeHttp& http;
    // Shared with the requests it holds, which may end after it.
    std::shared_ptr<Guarded<bool>> gate = std::make_shared<Guarded<bool>>(false);
};

// Four quota calls the service holds (once as many as the queue had threads): the sign-in
// page's commands are answered all the same. A sign-in never waits behind reads, and
// opening the browser again, which needs no network, waits for nothing.
TEST_F(PageCommands, SignInCommandsAreAnsweredWhileQuotaCallsWaitForTheService) {
    ASSERT_TRUE(sign_in());
    HeldStats held(commands.fake.http);
    PageClient settings;
    ASSERT_TRUE(connect(settings, "settings", "settings.html"));
    PageClient signin;
    ASSERT_TRUE(connect(signin, "signin", "signin.html"));
    for (int id = 1; id <= 4; ++id) settings.invoke(id, "quota");
    // Waits until all four are blocked at the service before the sign-in page sends anything. That
    // takes four calls running at once, so QUEUED_BLOCKING_THREADS has to be at least 4.
    ASSERT_TRUE(test::eventually([&] { return held.requests() == 4; }, "four quota calls at the service"));

    signin.invoke(11, "send_code", Json{{"email", "a@example.com"}});
    signin.invoke(12, "sign_in", Json{{"email", "a@example.com"}, {"code", "123456"}});
    signin.invoke(13, "reopen_signin_browser");
    // Collected by id, since the three commands may finish in any order.
    std::map<int, Json> answers;
    for (int i = 0; i < 3; ++i) {
        auto reply = signin.next();
        ASSERT_TRUE(reply.has_value()) << reply.error() << " after " << i << " answers";
        answers[(*reply)["id"].get<int>()] = *reply;
    }
    EXPECT_EQ(answers[11]["error"], t("error.network"));
    EXPECT_EQ(answers[12]["error"], t("error.network"));
    EXPECT_EQ(answers[13]["error"], t("error.signin_timeout"));  // no browser sign-in waits
    // The count has not changed and the gate is still shut, so the three answers above came while
    // the quota calls were waiting.
    EXPECT_EQ(held.requests(), 4u);  // still held

    // Once released, the four calls end with the network error as usual: being held cost them
    // nothing but time.
    held.open();
    for (int i = 0; i < 4; ++i) {
        auto reply = settings.next();
        ASSERT_TRUE(reply.has_value()) << reply.error() << " after " << i << " answers";
        EXPECT_EQ((*reply)["error"], t("error.network"));
    }
}

// Quota calls still waiting for their turn when their window closes are dropped: they never
// reach the service, whose answer nobody would see.
TEST_F(PageCommands, QueuedCallsOfAWindowThatClosedAreDropped) {
    ASSERT_TRUE(sign_in());
    HeldStats held(commands.fake.http);
    {
        PageClient settings;
        ASSERT_TRUE(connect(settings, "settings", "settings.html"));
        // Fills the lane and leaves three calls queued behind it; those three are the ones that
        // must be dropped.
        for (int id = 1; id <= static_cast<int>(QUEUED_BLOCKING_THREADS) + 3; ++id) settings.invoke(id, "quota");
        // Answered after every call before it was dispatched.
        settings.invoke(100, "get_settings");
        auto sentinel = settings.next();
        ASSERT_TRUE(sentinel.has_value()) << sentinel.error();
        ASSERT_EQ((*sentinel)["id"], 100);
        // The lane has to be full before the window closes, or some of the first calls could be
        // dropped too and the final count would be lower.
        ASSERT_TRUE(test::eventually([&] { return held.requests() == QUEUED_BLOCKING_THREADS; },
                                     "the lane's calls at the service"));
        // Comes before the gate opens, so the queued calls get their turn only after their window
        // is gone.
        ASSERT_TRUE(host->close("settings").has_value());
    }
    held.open();
    // A call of the next settings window waits behind the dropped ones in the same lane.
    PageClient again;
    ASSERT_TRUE(connect(again, "settings", "settings.html"));
    again.invoke(1, "quota");
    auto reply = again.next();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["error"], t("error.network"));
    // The full lane plus the new call. The three queued ones stood ahead of it in the lane, so
    // their turn has passed by now and they sent nothing.
    EXPECT_EQ(held.requests(), QUEUED_BLOCKING_THREADS + 1);
}

TEST(ChromiumAppLauncher, StartsTheBrowserByArgvWithNoDescriptorOfTheProgram) {
    // A socket as the program's own are, without close-on-exec (the page server's, say),
    // placed above the descriptors a shell takes for itself.
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    // Gives the lowest free descriptor from 100 upwards. F_DUPFD leaves close-on-exec off, so the
    // copy would pass into a started program unless the launcher prevents it.
    int inherited = ::fcntl(socket, F_DUPFD, 100);
    ::close(socket);
    ASSERT_GE(inherited, 100);
    test::TempDir dir;
    const auto browser = dir.path() / "browser";
    const auto out = dir.path() / "seen";
    // The script writes its argument count, its first two arguments and whether it holds that
    // descriptor. It writes to a temporary name and then renames it, so that once the file exists
    // under its final name it is complete and the wait below cannot read half of it.
    test::write_all(browser, "#!/bin/sh\nexec >/dev/null 2>&1 </dev/null\n{ printf '%s\\n' \"$#\" \"$1\" \"$2\"; "
                             "if [ -e /proc/$$/fd/" + std::to_string(inherited) + " ]; then echo held; else echo closed; fi; } > '" +
                                 out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'\n");
    ::chmod(browser.c_str(), 0700);

    WindowOptions options = window_spec("settings", "settings.html", true);
    options.inner_size = {760, 460};
    // Contains characters that a shell would act on. If the launcher went through a shell, the URL
    // would arrive cut at the semicolon.
    const std::string url = "http://127.0.0.1:1/_qf/launch/ticket;$(touch x)";
    auto launched = chromium_app_launcher(browser.string())(url, options);
    ::close(inherited);
    ASSERT_TRUE(launched.has_value()) << launched.error();
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(out); }, "the browser to start"));
    // Exactly two arguments, the URL unchanged within the first and the inner size in the second,
    // and "closed" for the descriptor.
    EXPECT_EQ(test::read_all(out), "2\n--app=" + url + "\n--window-size=760,460\nclosed\n");
}

TEST(PageHostWithoutTestFlag, HasNoTestChannel) {
    // Created but never run, so the refusal below has to come without any help from the main
    // thread.
    MainLoop loop;
    AppContext context = generate_context(embedded_page_assets());
    auto host = PageHost::start(loop, page_source(context));
    ASSERT_TRUE(host.has_value());
    std::string base = (*host)->base_url();
    auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    // Sends an empty bearer token on purpose: a host on which test control was never enabled must
    // not take it as equal to a token it does not have.
    auto answer = http_exchange(port, "POST /_qf/test HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nAuthorization: Bearer \r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(answer.status, 404);
}

}  // namespace
}  // namespace qf
