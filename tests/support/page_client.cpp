#include "support/page_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace qf::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

void set_receive_timeout(int fd, std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. To the
    // socket option, zero means no limit.
    timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

}  // namespace

HttpAnswer http_exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds read_limit) {
    net::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return {};
    set_receive_timeout(socket.native_handle(), read_limit);
    // A write error is not acted on: a server may answer and close before taking the whole
    // request, and that answer is still read below.
    net::write(socket, net::buffer(request), ec);
    std::string all;
    char buffer[4096];
    for (;;) {
        std::size_t n = socket.read_some(net::buffer(buffer), ec);
        all.append(buffer, n);
        if (ec) break;
    }
    HttpAnswer answer;
    std::size_t head_end = all.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters long, with the status at positions 9 to 11. An answer
    // without the blank line after its headers keeps status 0 and an empty body.
    if (head_end == std::string::npos || all.size() < 12) return answer;
    answer.body = all.substr(head_end + 4);
    std::istringstream lines(all.substr(0, head_end));
    std::string line;
    std::getline(lines, line);
    answer.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        // With nothing but spaces the search gives npos, and erase then clears the whole value.
        value.erase(0, value.find_first_not_of(' '));
        // getline splits at the newline and leaves the carriage return, except on the last header,
        // where head_end has already cut it off. A repeated header keeps its last value.
        if (!value.empty() && value.back() == '\r') value.pop_back();
        answer.headers[name] = value;
    }
    return answer;
}

std::string http_get(const std::string& target, const std::string& host, const std::string& extra) {
    // The caller ends each line of `extra` with its own CRLF, as in "Cookie: a=b\r\n".
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

struct PageClient::Impl {
    // Declared before the stream, which is built on it and must be destroyed first.
    net::io_context io;
    websocket::stream<tcp::socket> ws{io};
    std::chrono::milliseconds read_limit{5000};
};

PageClient::PageClient(std::chrono::milliseconds read_limit) : m_impl(std::make_unique<Impl>()) {
    m_impl->read_limit = read_limit;
}
PageClient::~PageClient() = default;

Status PageClient::connect(std::uint16_t port, const std::string& target, const std::string& origin,
                           const std::string& host) {
    beast::error_code ec;
    m_impl->ws.next_layer().connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return fail(ec.message());
    set_receive_timeout(m_impl->ws.next_layer().native_handle(), m_impl->read_limit);
    // The decorator runs during the handshake, so it has to be set before it.
    m_impl->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (!origin.empty()) request.set(beast::http::field::origin, origin);
    }));
    m_impl->ws.handshake(host.empty() ? "127.0.0.1:" + std::to_string(port) : host, target, ec);
    if (ec) return fail(ec.message());
    return {};
}

void PageClient::send(const std::string& text) {
    beast::error_code ec;
    m_impl->ws.text(true);
    // A failed write is not reported here.
    m_impl->ws.write(net::buffer(text), ec);
}

void PageClient::invoke(int id, const std::string& command, Json args) {
    send(dump_compact(Json{{"type", "invoke"}, {"id", id}, {"cmd", command}, {"args", std::move(args)}}));
}

Result<Json> PageClient::next() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    // Returns one whole message, even if it came in several frames.
    m_impl->ws.read(buffer, ec);
    if (ec) return fail(ec.message());
    auto parsed = parse_json(beast::buffers_to_string(buffer.data()));
    if (!parsed) return fail("not JSON");
    return *parsed;
}

// The code is known only once a read or close() has taken in the server's close frame.
int PageClient::close_code() const { return static_cast<int>(m_impl->ws.reason().code); }

void PageClient::close() {
    beast::error_code ec;
    // Sends a close frame and waits for the server's, discarding messages still on their way.
    m_impl->ws.close(websocket::close_code::normal, ec);
}

}  // namespace qf::test
