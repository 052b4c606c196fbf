#pragma once
// A page's side of the page host, for tests: raw HTTP exchanges and the page's WebSocket.
// Kept apart from the tests' own sources because Boost.Asio and the standalone Asio of
// the main loop cannot share a translation unit.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qf::test {

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Sends `request` exactly as written to 127.0.0.1:port and reads until the server closes
// (requests should say "Connection: close"). Reads give up after `read_limit`.
[[nodiscard]] HttpAnswer http_exchange(std::uint16_t port, const std::string& request,
                                       std::chrono::milliseconds read_limit = std::chrono::seconds(5));

// "GET target HTTP/1.1" with the Host header, `extra` header lines and "Connection: close".
[[nodiscard]] std::string http_get(const std::string& target, const std::string& host, const std::string& extra = "");

class PageClient {
public:
    // Each read gives up after `read_limit`.
    explicit PageClient(std::chrono::milliseconds read_limit = std::chrono::seconds(5));
    ~PageClient();
    PageClient(const PageClient&) = delete;
    PageClient& operator=(const PageClient&) = delete;

    // The WebSocket handshake; `origin` "" sends none, `host` "" sends 127.0.0.1:port.
    [[nodiscard]] Status connect(std::uint16_t port, const std::string& target, const std::string& origin,
                                 const std::string& host = "");
    void send(const std::string& text);
    void invoke(int id, const std::string& command, Json args = Json::object());
    // The next message, or the reason the socket ended (or no message came in time).
    [[nodiscard]] Result<Json> next();
    // The close code the server sent, 0 when none.
    [[nodiscard]] int close_code() const;
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qf::test
