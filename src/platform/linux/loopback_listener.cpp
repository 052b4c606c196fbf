#include "platform/linux/loopback_listener.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "platform/linux/loopback_peer.hpp"

namespace qf {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Connections waiting to be accepted.
constexpr int LISTEN_BACKLOG = 16;

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : m_fd(fd) {}
    Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] bool open() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// Errors of accept that concern one connection (it went away, or the network reported a
// fault for it), not the listener: the next connection is accepted as usual.
bool passing_accept_error(int error) {
    switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Another local user's process can reach 127.0.0.1 too, and the address the browser was
// sent to may be read from its command line: only our own user is served. A connection
// whose owner cannot be told is refused.
bool from_our_user(int fd, const sockaddr_in& peer) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
        return false;
    }
    auto uid = loopback_peer_uid({ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)},
                                 {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)});
    return uid && *uid == ::geteuid();
}

int poll_timeout_ms(MonotonicInstant now, MonotonicInstant until) {
    if (until <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

// Writes the whole answer, waiting at most until `until` while the connection takes no
// more. Failures are dropped: the browser simply gets less.
void write_all(int fd, std::string_view bytes, MonotonicInstant until) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            const auto now = SteadyClock::now();
            if (now >= until || ::poll(&p, 1, poll_timeout_ms(now, until)) <= 0) return;
            continue;
        }
        return;
    }
}

class SocketLoopbackListener final : public LoopbackListener {
public:
    SocketLoopbackListener(Socket socket, std::uint16_t port) : m_socket(std::move(socket)), m_port(port) {}

    std::uint16_t port() const override { return m_port; }

    Result<void, LoopbackServeError> serve(const LoopbackServeOptions& options,
                                           const LoopbackHandler& handler) override;

private:
    struct Connection {
        Socket socket;
        enum class Stage { Reading, Draining } stage = Stage::Reading;
        MonotonicInstant until;  // the read deadline, then the end of the drain
        std::string request;
    };

    // Answers the connection, shuts its sending side and moves it to draining. True when
    // the handler ended the wait.
    bool answer(Connection& c, std::string_view request, const LoopbackServeOptions& options,
                const LoopbackHandler& handler);
    void accept_ready(const LoopbackServeOptions& options, std::vector<Connection>& connections, bool& failed);
    static void read_ready(Connection& c, std::size_t max_bytes, std::optional<std::string>& complete);

    Socket m_socket;
    std::uint16_t m_port;
};

bool SocketLoopbackListener::answer(Connection& c, std::string_view request, const LoopbackServeOptions& options,
                                    const LoopbackHandler& handler) {
    LoopbackAnswer reply = handler(request);
    const auto now = SteadyClock::now();
    write_all(c.socket.fd(), reply.response, now + options.linger);
    (void)::shutdown(c.socket.fd(), SHUT_WR);
    c.stage = Connection::Stage::Draining;
    c.until = now + options.linger;
    c.request.clear();
    return reply.verdict == LoopbackVerdict::Done;
}

void SocketLoopbackListener::accept_ready(const LoopbackServeOptions& options, std::vector<Connection>& connections,
                                          bool& failed) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = ::accept4(m_socket.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (passing_accept_error(errno)) continue;
            failed = true;
            return;
        }
        Socket socket(fd);
        if (peer.sin_family != AF_INET || !from_our_user(fd, peer)) continue;
        connections.push_back({std::move(socket), Connection::Stage::Reading,
                               SteadyClock::now() + options.read_timeout, {}});
    }
}

void SocketLoopbackListener::read_ready(Connection& c, std::size_t max_bytes, std::optional<std::string>& complete) {
    char buffer[4096];
    for (;;) {
        std::size_t room = sizeof buffer;
        if (c.stage == Connection::Stage::Reading) room = std::min(room, max_bytes - c.request.size());
        ssize_t n = ::recv(c.socket.fd(), buffer, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (c.stage == Connection::Stage::Draining) {
            if (n > 0) continue;
            c.socket.reset();  // the peer is done (or gone): close
            return;
        }
        if (n < 0) {
            complete = std::string();  // a failed read counts as an empty request
            return;
        }
        if (n == 0) {
            complete = std::move(c.request);  // the peer stopped sending
            return;
        }
        const std::string_view got(buffer, static_cast<std::size_t>(n));
        c.request.append(got);
        if (got.find('\n') != std::string_view::npos || c.request.size() >= max_bytes) {
            complete = std::move(c.request);
            return;
        }
    }
}

Result<void, LoopbackServeError> SocketLoopbackListener::serve(const LoopbackServeOptions& options,
                                                               const LoopbackHandler& handler) {
    // A requested stop wakes the poll through this descriptor; declared before the callback,
    // which writes to it, so that it outlives the callback.
    Socket stop_wake;
    if (options.stop.stop_possible()) {
        stop_wake = Socket(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        // Out of descriptors: no connection could be accepted either.
        if (!stop_wake.open()) return fail(LoopbackServeError::AcceptFailed);
    }
    auto signal_stop = [fd = stop_wake.fd()] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    };
    std::optional<std::stop_callback<decltype(signal_stop)>> on_stop;
    if (stop_wake.open()) on_stop.emplace(options.stop, signal_stop);

    std::vector<Connection> connections;
    std::optional<LoopbackServeError> outcome;
    bool done = false;
    MonotonicInstant done_until{};
    const std::size_t max_bytes = std::max<std::size_t>(options.max_line_bytes, 1);
    auto finish = [&] {
        done = true;
        done_until = SteadyClock::now() + options.linger;
    };
    // Once the wait is over, connections still reading are dropped unanswered.
    auto prune = [&] {
        std::erase_if(connections, [&](const Connection& c) {
            return !c.socket.open() || (done && c.stage == Connection::Stage::Reading);
        });
    };

    for (;;) {
        const auto now = SteadyClock::now();
        if (done) {
            if (connections.empty() || now >= done_until) break;
        } else if (options.stop.stop_requested()) {
            outcome = LoopbackServeError::Stopped;
            break;
        } else if (now >= options.deadline) {
            outcome = LoopbackServeError::TimedOut;
            break;
        }

        // Deadlines that passed: a connection still reading gets the answer to nothing, a
        // drained one is closed.
        for (auto& c : connections) {
            if (now < c.until) continue;
            if (c.stage == Connection::Stage::Draining) {
                c.socket.reset();
            } else if (!done && answer(c, "", options, handler)) {
                finish();
            }
        }
        prune();

        std::vector<pollfd> fds;
        MonotonicInstant wake = done ? done_until : options.deadline;
        for (const auto& c : connections) {
            fds.push_back({c.socket.fd(), POLLIN, 0});
            wake = std::min(wake, c.until);
        }
        const std::size_t polled = connections.size();
        // The stop's descriptor is only read by the check at the top of the loop.
        if (!done && stop_wake.open()) fds.push_back({stop_wake.fd(), POLLIN, 0});
        if (!done) fds.push_back({m_socket.fd(), POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms(SteadyClock::now(), wake));
        if (ready < 0) {
            if (errno == EINTR) continue;
            outcome = LoopbackServeError::AcceptFailed;
            break;
        }
        if (ready == 0) continue;

        for (std::size_t i = 0; i < polled; ++i) {
            if (fds[i].revents == 0) continue;
            Connection& c = connections[i];
            std::optional<std::string> complete;
            read_ready(c, max_bytes, complete);
            if (complete && !done && answer(c, *complete, options, handler)) finish();
        }
        if (!done && fds.back().revents != 0) {
            // New connections go to the end; they are polled from the next round on.
            bool failed = (fds.back().revents & (POLLERR | POLLNVAL)) != 0;
            if (!failed) accept_ready(options, connections, failed);
            if (failed) {
                outcome = LoopbackServeError::AcceptFailed;
                break;
            }
        }
        prune();
    }
    // One wait per listener: from here on, connections find nobody listening.
    m_socket.reset();
    if (outcome) return fail(*outcome);
    return {};
}

}  // namespace

Result<std::unique_ptr<LoopbackListener>> SocketLoopbackNetwork::listen() {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.open()) return fail("socket: " + os_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail("bind: " + os_error_text(errno));
    }
    if (::listen(socket.fd(), LISTEN_BACKLOG) != 0) return fail("listen: " + os_error_text(errno));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return fail("local address: " + os_error_text(errno));
    }
    return std::unique_ptr<LoopbackListener>(
        std::make_unique<SocketLoopbackListener>(std::move(socket), ntohs(bound.sin_port)));
}

}  // namespace qf
