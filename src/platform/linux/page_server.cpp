#include "platform/linux/page_server.hpp"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "platform/linux/loopback_peer.hpp"

namespace qf {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The way other threads reach the I/O thread. Once the server stops, posts are dropped.
class IoLink {
public:
    explicit IoLink(net::io_context& io) : m_io(&io) {}
    bool post(std::function<void()> fn) {
        // Held while posting, so the server cannot stop between the look and the post.
        auto io = m_io.lock();
        if (!*io) return false;
        net::post(**io, std::move(fn));
        return true;
    }
    void cut() { m_io.set(nullptr); }

private:
    Guarded<net::io_context*> m_io;
};

}  // namespace

struct PageServer::Core {
    Core(PageServerLimits l, PageServerDelegate& d) : limits(l), delegate(d) {}

    PageServerLimits limits;
    PageServerDelegate& delegate;
    std::atomic<std::size_t> connections{0};
    // Declared after the counter: sessions still queued in the context count down on drop.
    net::io_context io{1};
    std::shared_ptr<IoLink> link = std::make_shared<IoLink>(io);
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    ThreadHandle thread;

    void accept();
};

namespace {

// Headers every answer carries: nothing is cached and no address leaks to another site.
template <class Message>
void add_common_headers(Message& message) {
    message.set(http::field::cache_control, "no-store");
    message.set("Referrer-Policy", "no-referrer");
    message.set("X-Content-Type-Options", "nosniff");
}

using RequestParser = http::request_parser<http::string_body>;

void limit_request(RequestParser& parser, const PageServerLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);
}

// The answer to a request that could not be read: 431 or 413 for a limit, 0 (the
// connection is closed unanswered) for anything else.
unsigned refusal_status(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    return 0;
}

// Bytes as a stream that ends after them.
class BytesStream {
public:
    explicit BytesStream(std::string_view bytes) : m_rest(bytes) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        if (m_rest.empty()) {
            ec = net::error::eof;
            return 0;
        }
        const std::size_t n = net::buffer_copy(buffers, net::buffer(m_rest.data(), m_rest.size()));
        m_rest.remove_prefix(n);
        return n;
    }
    // Part of the stream concept; http::read with an error code never calls it.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ignored;
        return read_some(buffers, ignored);
    }

private:
    std::string_view m_rest;
};

PageRequest view_of(const http::request<http::string_body>& request) {
    auto field = [&](auto name) { return std::string(request[name]); };
    PageRequest view;
    view.method = std::string(request.method_string());
    view.target = std::string(request.target());
    view.host = field(http::field::host);
    view.origin = field(http::field::origin);
    view.fetch_site = field("Sec-Fetch-Site");
    view.authorization = field(http::field::authorization);
    view.body = request.body();
    view.websocket_upgrade = websocket::is_upgrade(request);
    return view;
}

class PageSocket;

// What the page host keeps of a page's socket. It holds nothing of Asio and only a weak
// reference to the socket, so it may be kept and dropped on any thread, also after the
// server has stopped: the socket itself is owned, and destroyed, on the I/O thread only.
class SocketHandle final : public PageConnection {
public:
    SocketHandle(std::weak_ptr<PageSocket> socket, std::shared_ptr<IoLink> link)
        : m_socket(std::move(socket)), m_link(std::move(link)) {}
    void send(std::string text) override;
    void close() override;

private:
    std::weak_ptr<PageSocket> m_socket;
    std::shared_ptr<IoLink> m_link;
};

class PageSocket final : public std::enable_shared_from_this<PageSocket> {
public:
    PageSocket(tcp::socket socket, PageServer::Core& core, std::string label)
        : m_ws(std::move(socket)), m_core(core), m_link(core.link), m_label(std::move(label)) {
        ++m_core.connections;
    }
    ~PageSocket() { --m_core.connections; }

    void accept(http::request<http::string_body> request) {
        // Pages sit idle for hours: no idle time-out, only one for the handshake.
        m_ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
        m_ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { add_common_headers(response); }));
        m_ws.read_message_max(m_core.limits.max_message_bytes);
        m_handle = std::make_shared<SocketHandle>(weak_from_this(), m_link);
        auto self = shared_from_this();
        m_ws.async_accept(request, [self](beast::error_code ec) {
            if (ec) return;
            self->m_open = true;
            self->m_core.delegate.socket_opened(self->m_label, self->m_handle);
            self->read();
        });
    }

    // On the I/O thread.
    void queue(std::string text) {
        if (!m_open || m_close_requested) return;
        m_outbox.push_back(std::move(text));
        if (!m_writing) write_next();
    }

    // On the I/O thread.
    void request_close() {
        m_close_requested = true;
        if (!m_writing) write_next();
    }

private:
    void read() {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->finish();
            if (self->m_ws.got_text()) {
                self->m_core.delegate.socket_message(self->m_label, self->m_handle,
                                                     beast::buffers_to_string(self->m_buffer.data()));
            }
            self->m_buffer.consume(self->m_buffer.size());
            self->read();
        });
    }

    void write_next() {
        if (!m_open || m_closing) return;
        if (m_outbox.empty()) {
            if (m_close_requested) {
                m_closing = true;
                m_ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
            }
            return;
        }
        m_writing = true;
        m_ws.text(true);
        m_ws.async_write(net::buffer(m_outbox.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->m_writing = false;
            if (ec) return;  // the read side sees the end and finishes
            self->m_outbox.pop_front();
            self->write_next();
        });
    }

    void finish() {
        if (!m_open) return;
        m_open = false;
        m_outbox.clear();
        m_core.delegate.socket_closed(m_label, m_handle);
    }

    websocket::stream<beast::tcp_stream> m_ws;
    PageServer::Core& m_core;
    std::shared_ptr<IoLink> m_link;
    std::string m_label;
    std::shared_ptr<SocketHandle> m_handle;
    beast::flat_buffer m_buffer;
    std::deque<std::string> m_outbox;
    bool m_open = false;
    bool m_writing = false;
    bool m_close_requested = false;
    bool m_closing = false;
};

void SocketHandle::send(std::string text) {
    m_link->post([socket = m_socket, text = std::move(text)]() mutable {
        if (auto live = socket.lock()) live->queue(std::move(text));
    });
}

void SocketHandle::close() {
    m_link->post([socket = m_socket] {
        if (auto live = socket.lock()) live->request_close();
    });
}

class HttpSession final : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, PageServer::Core& core)
        : m_stream(std::move(socket)), m_core(core), m_answer_wait(m_stream.get_executor()) {
        ++m_core.connections;
    }
    ~HttpSession() { --m_core.connections; }

    void read() {
        m_parser.emplace();
        limit_request(*m_parser, m_core.limits);
        m_stream.expires_after(m_core.limits.request_timeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

private:
    void on_read(beast::error_code ec) {
        if (ec) {
            // A limit gets its status; the end of the stream, a time-out, a reset or a
            // malformed request closes the connection unanswered.
            if (const unsigned status = refusal_status(ec)) return write({status, {}, {}}, false);
            return shutdown();
        }
        auto request = m_parser->release();
        PageRequest view = view_of(request);
        if (view.websocket_upgrade) {
            auto label = m_core.delegate.accept_socket(view);
            if (!label) return write({404, {}, {}}, false);
            m_stream.expires_never();
            auto socket = std::make_shared<PageSocket>(m_stream.release_socket(), m_core, std::move(*label));
            socket->accept(std::move(request));
            return;
        }
        bool keep_alive = request.keep_alive();
        // The answer may come from another thread, or never. Until it comes, only this wait
        // on the I/O thread holds the session; the answer reaches it by a weak reference.
        // So the session always ends on the I/O thread, never after the server is gone.
        m_awaiting_answer = true;
        m_answer_wait.expires_after(m_core.limits.request_timeout);
        m_answer_wait.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->m_awaiting_answer) return;
            self->m_awaiting_answer = false;
            self->shutdown();
        });
        auto link = m_core.link;
        m_core.delegate.handle_request(
            std::move(view), [session = weak_from_this(), keep_alive, link](PageReply reply) {
                link->post([session, keep_alive, reply = std::move(reply)]() mutable {
                    if (auto self = session.lock()) self->answer(std::move(reply), keep_alive);
                });
            });
    }

    void answer(PageReply reply, bool keep_alive) {
        if (!m_awaiting_answer) return;  // given up on
        m_awaiting_answer = false;
        m_answer_wait.cancel();
        write(std::move(reply), keep_alive);
    }

    void write(PageReply reply, bool keep_alive) {
        auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), 11);
        for (auto& [name, value] : reply.headers) response->set(name, value);
        add_common_headers(*response);
        response->body() = std::move(reply.body);
        response->keep_alive(keep_alive);
        response->prepare_payload();
        http::async_write(m_stream, *response,
                          [self = shared_from_this(), response, keep_alive](beast::error_code ec, std::size_t) {
                              if (ec || !keep_alive) return self->shutdown();
                              self->read();
                          });
    }

    void shutdown() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream m_stream;
    PageServer::Core& m_core;
    net::steady_timer m_answer_wait;
    bool m_awaiting_answer = false;
    beast::flat_buffer m_buffer;
    std::optional<RequestParser> m_parser;
};

// Another local user's process can reach 127.0.0.1 too; only our own user is served. A
// connection whose owner cannot be told is refused.
bool from_our_user(const tcp::socket& socket) {
    beast::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return false;
    const auto remote = socket.remote_endpoint(ec);
    if (ec || !local.address().is_v4() || !remote.address().is_v4()) return false;
    auto uid = loopback_peer_uid({local.address().to_v4().to_uint(), local.port()},
                                 {remote.address().to_v4().to_uint(), remote.port()});
    return uid && *uid == ::geteuid();
}

}  // namespace

void PageServer::Core::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (!ec) {
            if (connections.load() >= limits.max_connections || !from_our_user(socket)) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<HttpSession>(std::move(socket), *this)->read();
            }
        }
        accept();
    });
}

Result<PageRequest, unsigned> read_page_request(std::string_view bytes, const PageServerLimits& limits) {
    BytesStream stream(bytes);
    beast::flat_buffer buffer;
    RequestParser parser;
    limit_request(parser, limits);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return fail(refusal_status(ec));
    return view_of(parser.get());
}

Result<std::unique_ptr<PageServer>> PageServer::listen(PageServerLimits limits, PageServerDelegate& delegate) {
    auto core = std::make_unique<Core>(limits, delegate);
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    core->acceptor.open(endpoint.protocol(), ec);
    if (!ec) core->acceptor.bind(endpoint, ec);
    if (!ec) core->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("page host cannot listen on 127.0.0.1: " + ec.message());
    core->port = core->acceptor.local_endpoint(ec).port();
    if (ec) return fail("page host cannot read its port: " + ec.message());
    return std::unique_ptr<PageServer>(new PageServer(std::move(core)));
}

Status PageServer::run() {
    if (m_core->thread.joinable()) return {};
    m_core->accept();
    Core* core = m_core.get();
    auto thread = spawn_thread({}, [core] {
        for (;;) {
            try {
                core->io.run();
                return;
            } catch (...) {
                // A handler that throws must not end the server; the loop goes on.
            }
        }
    });
    if (!thread) return fail("page host cannot start its thread: " + thread.error());
    m_core->thread = std::move(*thread);
    return {};
}

PageServer::PageServer(std::unique_ptr<Core> core) : m_core(std::move(core)) {}

PageServer::~PageServer() {
    m_core->link->cut();
    m_core->io.stop();
    if (m_core->thread.joinable()) (void)m_core->thread.join();
}

std::uint16_t PageServer::port() const { return m_core->port; }

}  // namespace qf
