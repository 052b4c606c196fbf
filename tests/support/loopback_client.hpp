#pragma once
// The browser's side of the loopback redirect: plain TCP connections to 127.0.0.1.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::test {

class LoopbackClient {
public:
    // Connects at once; connected() tells whether it worked.
    explicit LoopbackClient(std::uint16_t port);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    [[nodiscard]] bool connected() const { return m_fd >= 0; }
    // Sends every byte; false when the connection refused them.
    bool send(std::string_view bytes);
    // Tells the other side that nothing more will be sent.
    void finish_sending();
    // Closes the connection, as a browser does once it has the whole answer.
    void close();
    // Everything the other side sends until it closes; none when `timeout` passes first.
    [[nodiscard]] std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    int m_fd = -1;
};

// One request on a fresh connection, and the whole answer (none when the connection was
// refused or no answer came).
[[nodiscard]] std::optional<std::string> loopback_request(std::uint16_t port, std::string_view request);

// "GET <target> HTTP/1.1" with a Host line and the headers a browser sends.
[[nodiscard]] std::string browser_request(std::uint16_t port, std::string_view target);

// The port and the target ("/?...") of a loopback address "http://127.0.0.1:<port><target>";
// none for anything else.
struct LoopbackAddress {
    std::uint16_t port = 0;
    std::string target;
};
[[nodiscard]] std::optional<LoopbackAddress> parse_loopback_address(std::string_view address);

// The body of an HTTP response (after the blank line), or the whole text without one.
[[nodiscard]] std::string response_body(std::string_view response);

}  // namespace qf::test
