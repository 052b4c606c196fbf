#include "platform/linux/x11_foreground_window.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

// System and Xlib headers last: Xlib's macros (Status, None, True, ...) would clash.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <fcntl.h>
#include <unistd.h>
#undef Status

namespace qf {

namespace {

const std::string NOT_AVAILABLE_PREFIX = "the foreground window is " + std::string(X11_NOT_AVAILABLE_MARKER) + ": ";

// A status file is a few kilobytes; more is not one.
constexpr std::size_t MAX_STATUS_BYTES = 64 * 1024;
// Windows are rarely nested more than a few levels below their top-level window.
constexpr int MAX_ANCESTORS = 32;
constexpr long MAX_HOST_NAME_BYTES = 256;

// The four user ids of a status text's "Uid:" line.
std::optional<std::array<unsigned long, 4>> user_ids(std::string_view status) {
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("Uid:")) continue;
        line.remove_prefix(4);
        std::array<unsigned long, 4> ids{};
        for (auto& id : ids) {
            while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
            if (line.empty() || line.front() < '0' || line.front() > '9') return std::nullopt;
            unsigned long value = 0;
            while (!line.empty() && line.front() >= '0' && line.front() <= '9') {
                if (value > 0xFFFFFFFFul) return std::nullopt;
                value = value * 10 + static_cast<unsigned long>(line.front() - '0');
                line.remove_prefix(1);
            }
            id = value;
        }
        return ids;
    }
    return std::nullopt;
}

// Reads a whole status file from its start; none when it cannot be read or is too long.
std::optional<std::string> read_status(int fd) {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > MAX_STATUS_BYTES) return std::nullopt;
        offset += got;
    }
}

Result<int> open_status(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(path + ": " + std::strerror(errno));
    return fd;
}

// The program itself: always at its own level.
class OwnProcess final : public ProcessQuery {
public:
    std::optional<IntegrityLevel> integrity_level() override { return SAME_USER_LEVEL; }
};

// Another process, by its status file opened at the time the process was named, so a
// process that ends and whose id is reused meanwhile is not read in its place.
class StatusProcess final : public ProcessQuery {
public:
    explicit StatusProcess(int fd) : m_fd(fd) {}
    ~StatusProcess() override { ::close(m_fd); }
    StatusProcess(const StatusProcess&) = delete;
    StatusProcess& operator=(const StatusProcess&) = delete;

    std::optional<IntegrityLevel> integrity_level() override {
        auto status = read_status(m_fd);
        if (!status) return std::nullopt;
        auto own_fd = open_status("/proc/self/status");
        if (!own_fd) return std::nullopt;
        auto own = read_status(*own_fd);
        ::close(*own_fd);
        if (!own) return std::nullopt;
        return process_level_from_status(*status, *own);
    }

private:
    int m_fd;
};

// One 32-bit item of a window's property, or none.
std::optional<unsigned long> cardinal_property(Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = 0;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int got = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type, &actual_format,
                                       &count, &after, &data);
    std::optional<unsigned long> value;
    if (got == Success && data && actual_type == type && actual_format == 32 && count == 1) {
        value = reinterpret_cast<unsigned long*>(data)[0];
    }
    if (data) XFree(data);
    return value;
}

// The window's WM_CLIENT_MACHINE, when it has one.
std::optional<std::string> client_machine(Display* display, Window window) {
    Atom actual_type = 0;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int got = XGetWindowProperty(display, window, XA_WM_CLIENT_MACHINE, 0, MAX_HOST_NAME_BYTES / 4, False,
                                       AnyPropertyType, &actual_type, &actual_format, &count, &after, &data);
    std::optional<std::string> host;
    if (got == Success && data && actual_format == 8) host.emplace(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return host;
}

// The process the X server knows behind the client that made the window, or none (a
// client it cannot tell, over the network say). The server names the client by the window's
// id alone: the caller makes sure the window still exists afterwards.
std::optional<ProcessId> server_known_process(Display* display, Window window) {
    XResClientIdSpec query{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display, 1, &query, &count, &values) != Success) return std::nullopt;
    std::optional<ProcessId> process;
    for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
        const pid_t pid = XResGetClientPid(&values[i]);
        if (pid > 0) process = static_cast<ProcessId>(pid);
    }
    if (values) XResClientIdsDestroy(count, values);
    return process;
}

// Whether the server tells its clients' processes by the ids they have here: it knows the
// program's own (a server on another machine, or in another process namespace, does not).
bool server_knows_processes(X11Connection& connection) {
    Display* display = connection.display();
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XResQueryExtension(display, &event_base, &error_base) || !XResQueryVersion(display, &major, &minor)) {
        return false;
    }
    if (major < 1 || (major == 1 && minor < 2)) return false;
    const Window own = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                                     CopyFromParent, 0, nullptr);
    const auto process = server_known_process(display, own);
    XDestroyWindow(display, own);
    if (!connection.sync("asking the server for the program's process")) return false;
    return process == static_cast<ProcessId>(::getpid());
}

std::string this_host() {
    char name[MAX_HOST_NAME_BYTES + 1] = {};
    if (::gethostname(name, MAX_HOST_NAME_BYTES) != 0) return {};
    return name;
}

}  // namespace

std::optional<IntegrityLevel> process_level_from_status(std::string_view status, std::string_view own_status) {
    const auto ids = user_ids(status);
    const auto own = user_ids(own_status);
    if (!ids || !own) return std::nullopt;
    return *ids == *own ? SAME_USER_LEVEL : OTHER_USER_LEVEL;
}

X11ForegroundWindow::X11ForegroundWindow(X11ForegroundConfig config) : m_config(std::move(config)) {}

X11ForegroundWindow::~X11ForegroundWindow() = default;

Status X11ForegroundWindow::start() {
    auto state = m_state.lock();
    if (state->connection) return fail("the foreground window is watched already");
    auto name = x11_display_name(m_config.environment.value_or(current_display_environment()));
    if (!name) return fail(NOT_AVAILABLE_PREFIX + name.error());
    auto opened = X11Connection::open(*name);
    if (!opened) return fail(NOT_AVAILABLE_PREFIX + opened.error());
    state->server_knows_processes =
        m_config.process_source == WindowProcessSource::ServerThenProperty && server_knows_processes(**opened);
    state->connection = std::move(*opened);
    return {};
}

std::optional<WindowRef> X11ForegroundWindow::foreground_window() {
    auto state = m_state.lock();
    X11Connection* connection = state->connection.get();
    if (!connection || connection->lost()) return std::nullopt;
    Display* display = connection->display();
    const Window root = DefaultRootWindow(display);
    const Atom active_atom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    auto active = cardinal_property(display, root, active_atom, XA_WINDOW);
    (void)connection->sync("the active window");
    if (active && *active != 0) return WindowRef{*active};
    // No window manager says which window is active: the input focus tells.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (connection->lost() || focus == None || focus == PointerRoot || focus == root) return std::nullopt;
    return WindowRef{focus};
}

ProcessId X11ForegroundWindow::window_process_id(WindowRef window) {
    auto state = m_state.lock();
    X11Connection* connection = state->connection.get();
    if (!connection || connection->lost()) return 0;
    Display* display = connection->display();
    const Window root = DefaultRootWindow(display);
    Window at = static_cast<Window>(window.value);
    if (state->server_knows_processes) {
        const auto process = server_known_process(display, at);
        // Still there after the question: the client asked about was the window's.
        XWindowAttributes attributes{};
        const bool exists = XGetWindowAttributes(display, at, &attributes) != 0;
        if (!connection->sync("the window's client") || !exists) return 0;
        if (process) return *process;
    }
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    for (int depth = 0; depth < MAX_ANCESTORS && at != 0 && at != root; ++depth) {
        auto pid = cardinal_property(display, at, pid_atom, XA_CARDINAL);
        if (pid) {
            auto host = client_machine(display, at);
            // A window gone meanwhile (an error) tells nothing.
            if (!connection->sync("the window's process")) return 0;
            // A process id of another machine names no process here.
            if (host && *host != this_host()) return 0;
            if (*pid == 0 || *pid > 0xFFFFFFFFul) return 0;
            return static_cast<ProcessId>(*pid);
        }
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        const int queried = XQueryTree(display, at, &root_return, &parent, &children, &count);
        if (children) XFree(children);
        if (!queried || !connection->sync("the window's parent")) return 0;
        at = parent;
    }
    return 0;
}

std::unique_ptr<ProcessQuery> X11ForegroundWindow::current_process() { return std::make_unique<OwnProcess>(); }

Result<std::unique_ptr<ProcessQuery>> X11ForegroundWindow::open_process(ProcessId process) {
    if (process == 0) return fail("no process has the id 0");
    auto fd = open_status("/proc/" + std::to_string(process) + "/status");
    if (!fd) return fail(fd.error());
    return std::unique_ptr<ProcessQuery>(std::make_unique<StatusProcess>(*fd));
}

}  // namespace qf
