/*
 * Decides by a file lock which process of a user is the running instance, and lets later ones pass
 * their arguments to it over a Unix socket. The first to get the lock listens on a thread of its
 * own; a process that finds it taken connects, sends one framed message and waits for a one-byte
 * answer. Both ends check the peer's user id before any launch data moves. A received launch is
 * posted to the main loop, so the handler does not run on the listener thread. The lock is held
 * from start() to the destructor and gives the right to remove the socket file.
 */
#include "platform/linux/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.hpp"
#include "platform/main_loop.hpp"
#include "platform/system.hpp"

namespace qf {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Sent once the launch is queued on the main loop; it does not say that the handler has run.
constexpr char ANSWER_TAKEN = 'A';
// A four-byte tag, then the body's length in four bytes.
constexpr std::size_t HEADER_BYTES = 8;
// More arguments than this is not a launch but a flood.
constexpr std::uint32_t MAX_ARGS = 4096;

// Most significant byte first, whatever the machine: 300 becomes 00 00 01 2c.
void put_u32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

// The caller makes sure of four bytes. The step through unsigned char matters where char is
// signed: ff would otherwise widen to ffffffff and spoil the other bytes.
std::uint32_t get_u32(std::string_view bytes) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Reads a length-prefixed text from the front of `rest`.
bool take_text(std::string_view& rest, std::string& out) {
    // On failure `rest` may already be past the length, so callers give up the whole message.
    if (rest.size() < 4) return false;
    std::uint32_t length = get_u32(rest);
    rest.remove_prefix(4);
    if (length > rest.size()) return false;
    out.assign(rest.substr(0, length));
    rest.remove_prefix(length);
    return true;
}

// Sole owner of a descriptor, -1 meaning none. It closes on every early return, until release()
// hands the descriptor on.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (m_fd >= 0) ::close(m_fd);
            m_fd = other.release();
        }
        return *this;
    }
    [[nodiscard]] int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Never negative, because poll takes a negative timeout as no limit at all; a deadline already
// passed makes it a mere look.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` has `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, remaining_ms(deadline));
        // Also true for a hang-up or an error on the descriptor; the recv or send that follows
        // then reports it.
        if (rc > 0) return true;
        if (rc == 0) return false;
        // An interrupted wait goes round with the time that is left, since the deadline is a fixed
        // point and not a duration.
        if (errno != EINTR) return false;
    }
}

// recv may return part of what was asked, so it repeats until `size` bytes are in. The deadline
// covers the whole read and does not start anew with each piece.
Status read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!wait_for(fd, POLLIN, deadline)) return fail("the peer sent nothing in time");
        ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) return fail("the peer closed the connection");
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Status write_exact(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        if (!wait_for(fd, POLLOUT, deadline)) return fail("the peer took nothing in time");
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
        // default ends the process; this way it is an ordinary error.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The ids come from the kernel, not from anything the peer sends.
Result<std::uint32_t> peer_uid_of(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return fail(os_error_text(errno));
    return static_cast<std::uint32_t>(cred.uid);
}

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path holds 108 bytes on Linux including the closing zero, so 107 is the longest path. A
    // longer one is refused, as a cut one would name another file.
    if (text.size() >= sizeof address.sun_path) return fail("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A real folder (not a link) of this user that no one else may enter.
bool is_private_folder(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // Mode 0700 passes; 0750 leaves 050 under the mask and does not.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

// Prefers the session's runtime folder; if that is unset, relative or not private, uses one named
// after the identifier and user id, such as "name-1000" under /tmp. Every process of the user must
// arrive at the same folder, or they would not see each other's lock.
Result<fs::path> single_instance_folder(std::string_view identifier) {
    if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
        if (is_private_folder(*runtime)) return fs::path(*runtime);
    }
    fs::path base = "/tmp";
    if (auto tmp = env_var("TMPDIR"); tmp && fs::path(*tmp).is_absolute()) base = *tmp;
    fs::path folder = base / (std::string(identifier) + "-" + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("create " + folder.string() + ": " + os_error_text(errno));
    }
    // Checked after mkdir, as EEXIST says nothing about who made the folder, with which mode, or
    // whether it is a link.
    if (!is_private_folder(folder)) return fail("refusing " + folder.string() + ": not a private folder of this user");
    return folder;
}

// Layout: argument count, each argument with its length before it, then the working directory
// likewise. "a" and "bc" with "/x" take 4 + 5 + 6 + 6 = 21 bytes. decode_launch must be changed
// along with it.
std::string encode_launch(const Launch& launch) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(launch.args.size()));
    for (const auto& arg : launch.args) {
        put_u32(body, static_cast<std::uint32_t>(arg.size()));
        body += arg;
    }
    put_u32(body, static_cast<std::uint32_t>(launch.working_dir.size()));
    body += launch.working_dir;
    return body;
}

Result<Launch> decode_launch(std::string_view body) {
    Launch launch;
    if (body.size() < 4) return fail("launch message too short");
    std::uint32_t count = get_u32(body);
    body.remove_prefix(4);
    // Each argument takes at least its 4 length bytes.
    if (count > MAX_ARGS || count > body.size() / 4) return fail("launch message has too many arguments");
    launch.args.resize(count);
    for (auto& arg : launch.args) {
        if (!take_text(body, arg)) return fail("launch message cut short");
    }
    if (!take_text(body, launch.working_dir)) return fail("launch message cut short");
    // A message has to be used up exactly; leftovers mean that the two sides disagree on the
    // layout.
    if (!body.empty()) return fail("launch message has trailing bytes");
    return launch;
}

UnixSocketSingleInstance::UnixSocketSingleInstance(MainLoop& main_loop, std::string identifier,
                                                   SingleInstanceConfig config)
    : m_main_loop(main_loop), m_identifier(std::move(identifier)), m_config(config) {}

// The order matters: wake the thread, join it, then close the descriptors it polls. The lock goes
// last, since closing it lets another process become the instance and create its own socket under
// the same name.
UnixSocketSingleInstance::~UnixSocketSingleInstance() {
    if (m_wake_write >= 0) {
        char byte = 0;
        (void)!::write(m_wake_write, &byte, 1);
    }
    if (m_server.joinable()) (void)m_server.join();
    if (m_listen_fd >= 0) {
        ::close(m_listen_fd);
        // Still holding the lock, so the socket is ours to remove.
        ::unlink(m_socket.c_str());
    }
    for (int fd : {m_wake_read, m_wake_write, m_lock_fd}) {
        if (fd >= 0) ::close(fd);
    }
}

std::uint32_t UnixSocketSingleInstance::expected_uid() const {
    return m_config.peer_uid.value_or(static_cast<std::uint32_t>(::geteuid()));
}

// Must build the same name as start() does.
Result<fs::path> UnixSocketSingleInstance::socket_path() const {
    auto folder = TRY(single_instance_folder(m_identifier));
    return folder / (m_identifier + ".sock");
}

Result<InstanceRole> UnixSocketSingleInstance::start(const Launch& self, LaunchHandler handler) {
    if (m_lock_fd >= 0) return fail("the single-instance service has started already");
    auto folder = TRY(single_instance_folder(m_identifier));
    fs::path lock_path = folder / (m_identifier + ".lock");
    fs::path socket = folder / (m_identifier + ".sock");

    // Close-on-exec everywhere: a child that inherited the lock would keep it after we end.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return fail("open " + lock_path.string() + ": " + os_error_text(errno));
    // flock does not wait here: EWOULDBLOCK means that another holder exists, and this process
    // turns into the sender. On that path `lock` closes itself and no member has been set.
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return hand_over(socket, self);
        return fail("lock " + lock_path.string() + ": " + os_error_text(errno));
    }
    // Set before the listener thread exists, which reads it without a lock.
    m_handler = std::move(handler);
    m_lock_fd = lock.release();
    TRY(listen_on(socket));
    return InstanceRole::Running;
}

Status UnixSocketSingleInstance::listen_on(const fs::path& socket) {
    // Done first, so that a path too long fails before any file is touched.
    auto address = TRY(socket_address(socket));
    // Whoever holds the lock owns the name: a socket file here was left by an instance
    // that ended without cleaning up.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
        return fail("remove stale " + socket.string() + ": " + os_error_text(errno));
    }
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return fail("socket: " + os_error_text(errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail("bind " + socket.string() + ": " + os_error_text(errno));
    }
    // Remembered for the destructor, which unlinks it once m_listen_fd is set; until then the
    // failure paths below remove the file themselves.
    m_socket = socket;
    if (::listen(listener.get(), 16) != 0) {
        ::unlink(socket.c_str());
        return fail("listen " + socket.string() + ": " + os_error_text(errno));
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        ::unlink(socket.c_str());
        return fail("pipe: " + os_error_text(errno));
    }
    // serve() reads these three without a lock, so they have to be in place before the thread is
    // spawned.
    m_wake_read = wake[0];
    m_wake_write = wake[1];
    m_listen_fd = listener.release();
    m_server = TRY_PREFIXED("single-instance listener: ", spawn_thread({}, [this] { serve(); }));
    return {};
}

// Handles one connection at a time, waiting without a time limit for a caller or for the
// destructor's byte on the pipe.
void UnixSocketSingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_read, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at first, so a shutdown wins over callers still in the queue.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        int connection = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // Out of descriptors and the like: do not spin on it.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        serve_one(connection);
    }
}

// Any refusal or broken message just closes the connection; the sender sees the missing answer and
// reports failure.
void UnixSocketSingleInstance::serve_one(int connection_fd) {
    Fd connection(connection_fd);
    auto uid = peer_uid_of(connection.get());
    if (!uid || *uid != expected_uid()) return;  // another user's process: say nothing

    // One deadline for header, body and answer, so a slow peer holds up the listener for a limited
    // time.
    auto deadline = Clock::now() + m_config.peer_timeout;
    char header[HEADER_BYTES];
    if (!read_exact(connection.get(), header, sizeof header, deadline)) return;
    std::string_view head(header, sizeof header);
    if (head.substr(0, 4) != LAUNCH_MESSAGE_TAG) return;
    std::uint32_t length = get_u32(head.substr(4));
    // Tested before the body is allocated, since the length is the peer's claim.
    if (length > m_config.max_message_bytes) return;
    std::string body(length, '\0');
    if (!read_exact(connection.get(), body.data(), body.size(), deadline)) return;
    auto launch = decode_launch(body);
    if (!launch) return;

    // Takes a copy of the handler and owns the launch, so the task needs nothing of this object
    // when the main loop gets to it.
    m_main_loop.post([handler = m_handler, launch = std::move(*launch)]() mutable {
        if (handler) handler(std::move(launch));
    });
    (void)write_exact(connection.get(), std::string_view(&ANSWER_TAKEN, 1), deadline);
}

Result<InstanceRole> UnixSocketSingleInstance::hand_over(const fs::path& socket, const Launch& self) {
    std::string body = encode_launch(self);
    // The receiver drops longer messages without a word; with the same limit here, the user gets a
    // reason instead.
    if (body.size() > m_config.max_message_bytes) return fail("the launch is too long to hand over");
    std::string message(LAUNCH_MESSAGE_TAG);
    put_u32(message, static_cast<std::uint32_t>(body.size()));
    message += body;

    auto address = TRY(socket_address(socket));
    // The running instance may hold the lock a moment before it listens.
    auto give_up = Clock::now() + m_config.connect_patience;
    Fd connection;
    for (;;) {
        // A fresh socket for each try; the failed one closes at the end of the round.
        Fd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (attempt.get() < 0) return fail("socket: " + os_error_text(errno));
        if (::connect(attempt.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            connection = std::move(attempt);
            break;
        }
        int error = errno;
        // ENOENT means the socket file is not there yet, ECONNREFUSED that nobody listens on it
        // yet, or that it is left over and about to be replaced. Other errors will not pass with
        // waiting and end it at once.
        if ((error != ENOENT && error != ECONNREFUSED && error != EINTR) || Clock::now() >= give_up) {
            return fail("cannot reach the running instance: " + os_error_text(error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto uid = TRY_PREFIXED("cannot check the running instance: ", peer_uid_of(connection.get()));
    // Tested before anything is sent, so that the arguments and the working directory do not go to
    // another user's process.
    if (uid != expected_uid()) return fail("the socket " + socket.string() + " belongs to another user");

    auto deadline = Clock::now() + m_config.peer_timeout;
    TRY_PREFIXED("hand-over to the running instance failed: ", write_exact(connection.get(), message, deadline));
    char answer = 0;
    // A connection closed without an answer, a timeout and a wrong byte all count as not taken;
    // HandedOver is returned on the agreed byte alone.
    if (auto got = read_exact(connection.get(), &answer, 1, deadline); !got || answer != ANSWER_TAKEN) {
        return fail("the running instance did not take the launch");
    }
    return InstanceRole::HandedOver;
}

}  // namespace qf
