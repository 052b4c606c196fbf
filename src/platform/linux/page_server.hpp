#pragma once
// The page host's loopback server: HTTP/1.1 and WebSocket on 127.0.0.1 at a port the
// system picks, on an I/O thread of its own (Boost.Beast over Boost.Asio). It enforces the
// size limits and time-outs; every decision about what a request may see belongs to its
// delegate, the page host.
//
// Boost.Asio and the main loop's standalone Asio cannot share a translation unit, so no
// Boost type appears in this header or in the page host's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace qf {

// One page's WebSocket. send and close may be called from any thread, also after the
// socket ended or the server stopped: they then do nothing.
class PageConnection {
public:
    virtual ~PageConnection() = default;
    virtual void send(std::string text) = 0;
    // Closes after the messages already queued.
    virtual void close() = 0;
};

struct PageRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and query
    std::string host;    // the Host header ("" when absent); likewise below
    std::string origin;
    std::string fetch_site;  // Sec-Fetch-Site
    std::string authorization;
    std::string body;
    bool websocket_upgrade = false;
};

struct PageReply {
    unsigned status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class PageServerDelegate {
public:
    virtual ~PageServerDelegate() = default;
    // Answers an ordinary request by calling `done` once, now or later, from any thread.
    virtual void handle_request(PageRequest request, std::function<void(PageReply)> done) = 0;
    // Whether a WebSocket upgrade is accepted; names the window it belongs to.
    virtual Result<std::string> accept_socket(const PageRequest& request) = 0;
    // On the I/O thread, for an accepted socket.
    virtual void socket_opened(const std::string& label, const std::shared_ptr<PageConnection>& connection) = 0;
    virtual void socket_message(const std::string& label, const std::shared_ptr<PageConnection>& connection,
                                std::string text) = 0;
    virtual void socket_closed(const std::string& label, const std::shared_ptr<PageConnection>& connection) = 0;
};

struct PageServerLimits {
    std::size_t max_header_bytes = 8 * 1024;
    std::size_t max_body_bytes = 64 * 1024;
    std::size_t max_message_bytes = 1024 * 1024;
    std::size_t max_connections = 64;
    std::chrono::milliseconds request_timeout{30'000};
};

// The request a server reads from a connection that sends `bytes` and then ends, under
// `limits`, as its delegate would get it; else the status the server answers with (431,
// 413), or 0 when it closes the connection unanswered (a malformed or cut request).
[[nodiscard]] Result<PageRequest, unsigned> read_page_request(std::string_view bytes, const PageServerLimits& limits);

class PageServer {
public:
    // Listens on 127.0.0.1; nothing is served before run. The delegate must outlive the server.
    [[nodiscard]] static Result<std::unique_ptr<PageServer>> listen(PageServerLimits limits,
                                                                    PageServerDelegate& delegate);
    // Starts the I/O thread, which serves from now on.
    [[nodiscard]] Status run();
    // Stops the I/O thread; no delegate call happens afterwards.
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;

    struct Core;

private:
    explicit PageServer(std::unique_ptr<Core> core);
    std::unique_ptr<Core> m_core;
};

}  // namespace qf
