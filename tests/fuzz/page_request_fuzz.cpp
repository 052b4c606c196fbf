// The page host's request handling (platform/linux/page_server and page_host): the bytes
// of one HTTP request as the server reads them under its limits, handed to the host's
// guards (path, Host, Origin, Sec-Fetch-Site, window token, the test channel's token);
// an accepted WebSocket then gets the messages that follow the line "--ws--".
//
// In the request, "{HOST}" stands for the host's own Host value, "{TOKEN}" and "{HUD}" for
// the tokens of its two windows, "{TEST}" for the test channel's token and "{TICKET}" for
// a fresh launch ticket of the first window, so that inputs can reach past the guards.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/linux/page_host.hpp"
#include "platform/linux/page_server.hpp"
#include "platform/main_loop.hpp"

namespace {

constexpr std::uint16_t PORT = 4242;
constexpr std::string_view HOST = "127.0.0.1:4242";
constexpr std::string_view SOCKET_MARK = "\n--ws--\n";

const qf::PageServerLimits LIMITS{1024, 512, 2048, 64, std::chrono::milliseconds(1000)};

class RecordingConnection final : public qf::PageConnection {
public:
    void send(std::string text) override { sent.push_back(std::move(text)); }
    void close() override { closed = true; }
    std::vector<std::string> sent;
    bool closed = false;
};

struct Fixture {
    qf::MainLoop loop;
    std::unique_ptr<qf::PageHost> host;
    std::string token;      // the settings window's
    std::string hud_token;  // the HUD's
    std::string test_token;

    Fixture() {
        qf::PageSource pages = [](std::string_view path) -> qf::Result<qf::PageResponse> {
            if (path.find("missing") != std::string_view::npos) return qf::fail("no such page");
            std::string entry(path);
            if (entry.find('.') == std::string::npos) entry += ".html";
            return qf::PageResponse{entry, "text/html; charset=utf-8",
                                    "<!doctype html><html><HEAD lang=en><title>t</title></head><body></body></html>",
                                    "default-src 'self'"};
        };
        qf::PageHostConfig config;
        config.icon_png = "\x89PNG";
        config.launch_ticket_lifetime = std::chrono::seconds(5);
        auto started = qf::PageHost::start_unserved(loop, pages, PORT, config);
        if (!started) std::abort();
        host = std::move(*started);
        qf::WindowOptions settings;
        settings.label = "settings";
        settings.page = "settings.html#general";
        settings.visible = false;
        qf::WindowOptions hud = settings;
        hud.label = "hud";
        hud.page = "/hud.html";
        if (!host->create_window(settings) || !host->create_window(hud)) std::abort();
        token = token_of("settings");
        hud_token = token_of("hud");
        auto commands = std::make_shared<qf::TestCommands>();
        if (!commands->add("echo", [](const qf::Json& args) -> qf::Result<qf::Json> { return args; })) std::abort();
        auto handover = host->enable_test_control(commands);
        if (!handover) std::abort();
        test_token = handover->token;
        host->set_invoke_handler([](qf::InvokeRequest request) {
            if (request.command != "echo") return false;
            request.responder->resolve(request.args);
            return true;
        });
    }

    // The window's token, from where its launch address leads.
    std::string token_of(std::string_view label) {
        auto reply = get(launch_path(label));
        if (!reply || reply->status != 302) std::abort();
        const std::string& location = reply->headers.at(0).second;
        return location.substr(1, location.find('/', 1) - 1);
    }

    std::string launch_path(std::string_view label) {
        auto url = host->launch_url(label);
        if (!url) std::abort();
        return url->substr(url->find("/_qf/launch/"));
    }

    std::optional<qf::PageReply> get(const std::string& target) {
        qf::PageRequest request;
        request.method = "GET";
        request.target = target;
        request.host = std::string(HOST);
        return handle(std::move(request));
    }

    // Hands the request to the host and runs what it queued on the main loop; the reply,
    // given exactly once.
    std::optional<qf::PageReply> handle(qf::PageRequest request) {
        int calls = 0;
        std::optional<qf::PageReply> reply;
        host->delegate().handle_request(std::move(request), [&](qf::PageReply r) {
            ++calls;
            reply = std::move(r);
        });
        loop.io().poll();
        FUZZ_CHECK(calls == 1);
        return reply;
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture();  // kept to the end: the host's threads may hold it
    return *f;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

bool is_window_path(const std::string& target, const Fixture& f) {
    const std::string path = target.substr(0, target.find_first_of("?#"));
    return path.starts_with("/" + f.token + "/") || path.starts_with("/" + f.hud_token + "/") ||
           path == "/" + f.token || path == "/" + f.hud_token;
}

void check_reply(const qf::PageRequest& request, const qf::PageReply& reply, const Fixture& f) {
    for (const auto& [name, value] : reply.headers) {
        FUZZ_CHECK(!qf::ascii_lowered(name).starts_with("access-control-"));
        FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
    }
    if (reply.status == 404) FUZZ_CHECK(reply.body.empty());
    if (reply.status == 404 || reply.status == 500) return;
    // Anything else was asked for with this host's own Host, by no other site, and names a
    // live window or the test channel.
    FUZZ_CHECK(request.host == HOST);
    FUZZ_CHECK(request.fetch_site.empty() || request.fetch_site == "same-origin" || request.fetch_site == "none");
    const std::string path = request.target.substr(0, request.target.find_first_of("?#"));
    if (path == "/_qf/test") {
        FUZZ_CHECK(request.method == "POST" && request.authorization == "Bearer " + f.test_token);
    } else if (path.starts_with("/_qf/launch/")) {
        FUZZ_CHECK(reply.status == 302);
    } else {
        FUZZ_CHECK(request.method == "GET" && request.body.empty() && is_window_path(request.target, f));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t mark = input.find(SOCKET_MARK);
    std::string bytes(input.substr(0, mark));
    const std::string_view messages = mark == std::string_view::npos ? "" : input.substr(mark + SOCKET_MARK.size());

    replace_all(bytes, "{HOST}", HOST);
    replace_all(bytes, "{TOKEN}", f.token);
    replace_all(bytes, "{HUD}", f.hud_token);
    replace_all(bytes, "{TEST}", f.test_token);
    if (bytes.find("{TICKET}") != std::string::npos) {
        const std::string launch = f.launch_path("settings");
        replace_all(bytes, "{TICKET}", launch.substr(launch.rfind('/') + 1));
    }

    auto read = qf::read_page_request(bytes, LIMITS);
    if (!read) {
        FUZZ_CHECK(read.error() == 0 || read.error() == 413 || read.error() == 431);
        return 0;
    }
    const qf::PageRequest request = *read;
    if (!request.websocket_upgrade) {
        auto reply = f.handle(request);
        check_reply(request, *reply, f);
        return 0;
    }

    auto label = f.host->delegate().accept_socket(request);
    if (!label) return 0;
    FUZZ_CHECK(request.host == HOST && request.origin == "http://" + std::string(HOST) && request.method == "GET");
    FUZZ_CHECK(*label == "settings" || *label == "hud");
    auto connection = std::make_shared<RecordingConnection>();
    f.host->delegate().socket_opened(*label, connection);
    std::string_view rest = messages;
    while (!rest.empty()) {
        const std::size_t end = rest.find(SOCKET_MARK);
        f.host->delegate().socket_message(*label, connection, std::string(rest.substr(0, end)));
        rest = end == std::string_view::npos ? "" : rest.substr(end + SOCKET_MARK.size());
    }
    f.loop.io().poll();
    // Every message back is a reply in JSON.
    for (const auto& sent : connection->sent) {
        auto message = qf::parse_json(sent);
        FUZZ_CHECK(message && message->is_object() && (*message)["type"] == "reply");
    }
    f.host->delegate().socket_closed(*label, connection);
    return 0;
}
