/*
 * Plays a browser on a blocking IPv4 socket and handles the text that goes over it. A descriptor
 * of -1 stands for no connection, and sending and reading then fail at once. A full exchange
 * connects, sends the request and reads until the server closes; the string helpers build that
 * request, split the address it goes to and cut the body out of the answer.
 */
#include "support/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>

namespace qf::test {

LoopbackClient::LoopbackClient(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
}

LoopbackClient::~LoopbackClient() { close(); }

void LoopbackClient::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool LoopbackClient::send(std::string_view bytes) {
    if (m_fd < 0) return false;
    while (!bytes.empty()) {
        // One call may take only part of the bytes, so the loop drops what went out and sends the
        // rest. MSG_NOSIGNAL turns a write to a closed connection into an error; without it
        // SIGPIPE would end the test process.
        ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void LoopbackClient::finish_sending() {
    if (m_fd >= 0) (void)::shutdown(m_fd, SHUT_WR);
}

std::optional<std::string> LoopbackClient::read_to_end(std::chrono::milliseconds timeout) {
    if (m_fd < 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buffer[4096];
    for (;;) {
        // The time left is worked out anew each round, so a server that trickles bytes cannot
        // stretch the total wait. Less than one whole millisecond counts as timed out, and what
        // was read by then is dropped.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{m_fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // A reset after some data still yields that data; a reset before any yields none. An
        // orderly close yields a string even when nothing came.
        if (n < 0) return out.empty() ? std::nullopt : std::optional(out);
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> loopback_request(std::uint16_t port, std::string_view request) {
    LoopbackClient client(port);
    if (!client.connected() || !client.send(request)) return std::nullopt;
    return client.read_to_end();
}

std::string browser_request(std::uint16_t port, std::string_view target) {
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Despite keep-alive, loopback_request returns an answer only once the server closes the
    // connection.
    request += "User-Agent: quillfen-test-browser\r\nAccept: text/html\r\nConnection: keep-alive\r\n\r\n";
    return request;
}

std::optional<LoopbackAddress> parse_loopback_address(std::string_view address) {
    constexpr std::string_view PREFIX = "http://127.0.0.1:";
    if (!address.starts_with(PREFIX)) return std::nullopt;
    address.remove_prefix(PREFIX.size());
    LoopbackAddress parsed;
    auto [end, error] = std::from_chars(address.data(), address.data() + address.size(), parsed.port);
    if (error != std::errc()) return std::nullopt;
    parsed.target = std::string(address.substr(static_cast<std::size_t>(end - address.data())));
    // A request line needs a path, so "?code=x" becomes "/?code=x" and an empty target becomes
    // "/".
    if (parsed.target.empty() || parsed.target.front() != '/') parsed.target.insert(0, "/");
    return parsed;
}

std::string response_body(std::string_view response) {
    auto at = response.find("\r\n\r\n");
    return std::string(at == std::string_view::npos ? response : response.substr(at + 4));
}

}  // namespace qf::test
