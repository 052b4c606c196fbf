// The program as a user meets it. Each test has a desktop of its own: an X display, a
// session bus with a keyring and a panel, a PulseAudio server whose microphone is a pipe the
// test speaks into, and the service double. The program starts in test mode against them
// with the display's keyboard and clipboard (in one round also its windows); the user signs
// in with an e-mail code, has copied something, holds the talk key while speaking with
// another program's window focused, and the polished text arrives there as that program
// pastes it; the tray is read and used over the bus, as the panel does.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "service/service_double.hpp"
#include "support/bus_peer.hpp"
#include "support/eventually.hpp"
#include "support/page_client.hpp"
#include "support/program_process.hpp"
#include "support/subprocess.hpp"
#include "support/test_support.hpp"
#include "support/x11_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

constexpr const char* SENTENCE = "Please write this down while I hold the key.";
const std::string EMAIL = "whole.program@example.com";
// What the user had copied before dictating, in another program.
const std::string USERS_COPY = "the user's own copy: naïve café";
const std::string TALK_KEY = "Ctrl+Alt+Space";
const std::string QUOTA_ROW = "Credits  100 / 100";
const std::string HUD_TITLE = "Quillfen";
// The log's line for a refused paste: the HUD's text and the cause (the interface is in English).
const std::string REFUSED_LINE = "Text cannot be written here: That window runs with administrator rights";

// 48 kHz stereo 16-bit PCM of the sentence as espeak-ng speaks it: the pipe source's format.
std::string speech_pcm(const fs::path& folder) {
    const fs::path spoken = folder / "spoken.wav";
    const fs::path raw = folder / "spoken.raw";
    for (const auto& argv : {std::vector<std::string>{"espeak-ng", "-w", spoken.string(), SENTENCE},
                             std::vector<std::string>{"sox", spoken.string(), "-r", "48000", "-c", "2", "-b", "16",
                                                      "-e", "signed-integer", "-t", "raw", raw.string()}}) {
        const auto run = test::run_program(argv);
        EXPECT_EQ(run.exit_code, 0) << argv[0] << ": " << run.output;
    }
    return test::read_all(raw);
}

// The clipboard's text as another program reads it; none when nobody offers text.
std::optional<std::string> clipboard_text() {
    const auto run = test::run_program({"xclip", "-out", "-selection", "clipboard", "-target", "UTF8_STRING"});
    if (run.exit_code != 0) return std::nullopt;
    return run.output;
}

// A live microphone: a writer into the pipe source's FIFO that sends silence at the pace a
// microphone delivers it, and what the test says when it says it.
class Microphone {
public:
    static constexpr std::size_t BYTES_PER_10_MS = 48000 / 100 * 2 * 2;

    explicit Microphone(const fs::path& fifo) : m_fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (m_fd >= 0) m_thread = std::thread([this] { run(); });
    }
    ~Microphone() {
        {
            auto state = m_state.lock();
            state->stop = true;
        }
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    [[nodiscard]] bool open() const { return m_fd >= 0; }
    [[nodiscard]] bool failed() { auto state = m_state.lock(); return state->failed; }

    void say(std::string pcm) {
        auto state = m_state.lock();
        state->to_say = std::move(pcm);
        state->said = false;
    }
    // Everything said is in the pipe and at least `silence` of silence behind it: past the
    // pipe's capacity, the audio server has read all of it.
    [[nodiscard]] bool said_and_followed_by(std::chrono::milliseconds silence) {
        auto state = m_state.lock();
        return state->said && state->silence_after >= silence;
    }

private:
    struct State {
        std::string to_say;
        bool said = false;
        std::chrono::milliseconds silence_after{0};
        bool stop = false;
        bool failed = false;
    };

    // Writes all of `bytes` unless told to stop; the pipe may be full for a while.
    bool write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            if (auto state = m_state.lock(); state->stop) return false;
            const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd out{m_fd, POLLOUT, 0};
                (void)::poll(&out, 1, 100);
            } else {
                auto state = m_state.lock();
                state->failed = true;
                return false;
            }
        }
        return true;
    }

    void run() {
        const std::string silence(BYTES_PER_10_MS, '\0');
        for (;;) {
            std::string speech;
            {
                auto state = m_state.lock();
                if (state->stop) return;
                speech = std::move(state->to_say);
                state->to_say.clear();
            }
            if (!speech.empty()) {
                if (!write_all(speech)) return;
                auto state = m_state.lock();
                state->said = true;
                state->silence_after = 0ms;
                continue;
            }
            if (!write_all(silence)) return;
            {
                auto state = m_state.lock();
                state->silence_after += 10ms;
            }
            std::this_thread::sleep_for(10ms);  // a live source's pace, not a wait
        }
    }

    int m_fd;
    Guarded<State> m_state;
    std::thread m_thread;
};

// Another user's ids, for a window of a process that is not the program's user's.
struct UserIds {
    uid_t uid;
    gid_t gid;
};

// A child process of the test that reports on a pipe, one line each. The test process has
// threads when it forks; the child uses only its own Xlib connection and plain system calls,
// and ends with _exit, never through the test's handlers.
class ReportingChild {
public:
    // `serve` runs in the child with the pipe's writing end, and never returns.
    explicit ReportingChild(const std::function<void(int report)>& serve) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            serve(fds[1]);
            ::_exit(1);
        }
        ::close(fds[1]);
        m_reports = fds[0];
        if (m_pid < 0) return;
        ::fcntl(m_reports, F_SETFL, O_NONBLOCK);
    }
    ~ReportingChild() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_reports >= 0) ::close(m_reports);
    }
    ReportingChild(const ReportingChild&) = delete;
    ReportingChild& operator=(const ReportingChild&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }

    // Every line reported so far.
    std::vector<std::string> lines() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_reports, buffer, sizeof buffer);
            if (n <= 0) break;
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
        for (std::size_t end = m_pending.find('\n'); end != std::string::npos; end = m_pending.find('\n')) {
            m_lines.push_back(m_pending.substr(0, end));
            m_pending.erase(0, end + 1);
        }
        return m_lines;
    }

    // Writes one line from the child; a test that is gone ends the child.
    static void say(int report, const std::string& line) {
        const std::string bytes = line + "\n";
        if (::write(report, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(0);
    }

    // The child's Xlib connection: errors are answers, and a lost connection ends the child
    // (Xlib's default handlers end the process through exit(), which would run the test
    // process's handlers there too).
    static Display* open_display(const std::string& name, int report) {
        XSetIOErrorHandler([](Display*) -> int { ::_exit(0); });
        XSetErrorHandler(test::ignore_x_error);
        Display* display = XOpenDisplay(name.c_str());
        if (!display) {
            say(report, "error cannot open the display " + name);
            ::_exit(1);
        }
        return display;
    }

private:
    pid_t m_pid = -1;
    int m_reports = -1;
    std::string m_pending;
    std::vector<std::string> m_lines;
};

// The window of another program, in a process of its own (forked, so that it may become
// another user): it takes the input focus and pastes as an application does, asking the
// clipboard's owner for UTF8_STRING on each Ctrl+V. It reports "focused <window>",
// "pasted <hex of the text>", "nothing-pasted", "error <text>".
class ClientWindow {
public:
    ClientWindow(const std::string& display, std::optional<UserIds> user)
        : m_child([&](int report) { serve(display, user, report); }) {}

    [[nodiscard]] pid_t pid() const { return m_child.pid(); }

    // The window once it is mapped and focused, or what went wrong.
    [[nodiscard]] Result<Window> wait_focused() {
        std::optional<Window> window;
        std::string error = "no report";
        (void)eventually(
            [&] {
                for (const std::string& line : m_child.lines()) {
                    if (line.starts_with("focused ")) window = std::stoul(line.substr(8));
                    if (line.starts_with("error ")) error = line.substr(6);
                }
                return window.has_value() || error != "no report";
            },
            "the client window's focus");
        if (!window) return fail(error);
        return *window;
    }

    // Each paste so far: its text, or none when the clipboard had none.
    [[nodiscard]] std::vector<std::optional<std::string>> pastes() {
        std::vector<std::optional<std::string>> out;
        for (const std::string& line : m_child.lines()) {
            if (line == "nothing-pasted") out.emplace_back();
            if (line.starts_with("pasted ")) out.emplace_back(from_hex(line.substr(7)).value());  // written by to_hex
        }
        return out;
    }

private:
    [[noreturn]] static void serve(const std::string& display_name, std::optional<UserIds> user, int report) {
        const auto say = [report](const std::string& line) { ReportingChild::say(report, line); };
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
            say("error cannot become user " + std::to_string(user->uid));
            ::_exit(1);
        }
        Display* display = ReportingChild::open_display(display_name, report);
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 40, 40, 320, 120, 0, 0,
                                                  WhitePixel(display, DefaultScreen(display)));
        XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
        XStoreName(display, window, "notes");
        const long pid = ::getpid();
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(display, window);
        for (XEvent event;;) {
            XNextEvent(display, &event);
            if (event.type == MapNotify && event.xmap.window == window) break;
        }
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        say("focused " + std::to_string(window));

        const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        const Atom into = XInternAtom(display, "NOTES_PASTE", False);
        for (XEvent event;;) {
            XNextEvent(display, &event);
            if (event.type == KeyPress && (event.xkey.state & ControlMask) != 0 &&
                XLookupKeysym(&event.xkey, 0) == XK_v) {
                XConvertSelection(display, clipboard, utf8, into, window, event.xkey.time);
                XFlush(display);
            } else if (event.type == SelectionNotify && event.xselection.requestor == window) {
                if (event.xselection.property == None) {
                    say("nothing-pasted");
                    continue;
                }
                say("pasted " + to_hex(test::take_text_property(display, window, into)));
            }
        }
    }

    ReportingChild m_child;
};

// The desktop's clipboard manager, in a process of its own: it owns CLIPBOARD_MANAGER, and
// when the clipboard's owner asks it to keep the clipboard (SAVE_TARGETS, as a program does
// as it ends) it copies the text, then owns the clipboard and offers that text. It reports
// "managing", "kept <hex of the text>", "error <text>".
class ClipboardManager {
public:
    explicit ClipboardManager(const std::string& display) : m_child([&](int report) { serve(display, report); }) {}

    [[nodiscard]] bool managing() {
        return eventually(
            [&] {
                const auto lines = m_child.lines();
                return std::find(lines.begin(), lines.end(), "managing") != lines.end();
            },
            "the clipboard manager");
    }

private:
    [[noreturn]] static void serve(const std::string& display_name, int report) {
        Display* display = ReportingChild::open_display(display_name, report);
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
        const Atom save_targets = XInternAtom(display, "SAVE_TARGETS", False);
        const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
        const Atom targets = XInternAtom(display, "TARGETS", False);
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        const Atom into = XInternAtom(display, "MANAGER_COPY", False);
        XSetSelectionOwner(display, manager, window, CurrentTime);
        if (XGetSelectionOwner(display, manager) != window) {
            ReportingChild::say(report, "error the clipboard manager's selection is taken");
            ::_exit(1);
        }
        ReportingChild::say(report, "managing");

        std::optional<std::string> kept;
        std::optional<XSelectionRequestEvent> keeping;  // the owner's request, answered once copied
        const auto answer = [display](const XSelectionRequestEvent& request, Atom property) {
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.display = display;
            reply.requestor = request.requestor;
            reply.selection = request.selection;
            reply.target = request.target;
            reply.property = property;
            reply.time = request.time;
            XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
            XFlush(display);
        };
        for (XEvent event;;) {
            XNextEvent(display, &event);
            if (event.type == SelectionRequest) {
                const XSelectionRequestEvent& request = event.xselectionrequest;
                const Atom property = request.property == None ? request.target : request.property;
                if (request.selection == manager && request.target == save_targets) {
                    keeping = request;
                    XConvertSelection(display, clipboard, utf8, into, window, CurrentTime);
                    XFlush(display);
                } else if (request.selection == clipboard && kept && request.target == utf8) {
                    XChangeProperty(display, request.requestor, property, utf8, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(kept->data()),
                                    static_cast<int>(kept->size()));
                    answer(request, property);
                } else if (request.selection == clipboard && kept && request.target == targets) {
                    const Atom offered[] = {targets, utf8};
                    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(offered), 2);
                    answer(request, property);
                } else {
                    answer(request, None);
                }
            } else if (event.type == SelectionNotify && event.xselection.requestor == window && keeping) {
                if (event.xselection.property != None) {
                    kept = test::take_text_property(display, window, into);
                    XSetSelectionOwner(display, clipboard, window, CurrentTime);
                    ReportingChild::say(report, "kept " + to_hex(*kept));
                }
                answer(*keeping, keeping->property == None ? keeping->target : keeping->property);
                keeping.reset();
            }
        }
    }

    ReportingChild m_child;
};

// The test's own client of the display: the user's hands on the keyboard (through XTest),
// and what any client sees of the focus and the clipboard.
class Desk {
public:
    // The program's windows come and go while the desk looks at them.
    explicit Desk(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
        XSetErrorHandler(&test::ignore_x_error);
    }
    ~Desk() {
        if (!m_display) return;
        release_talk_key();
        XCloseDisplay(m_display);
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    [[nodiscard]] bool open() const { return m_display != nullptr; }

    [[nodiscard]] Window focus() {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        return focus;
    }
    [[nodiscard]] Window clipboard_owner() {
        return XGetSelectionOwner(m_display, XInternAtom(m_display, "CLIPBOARD", False));
    }

    // Whether a top-level window with this title is on the screen.
    [[nodiscard]] bool shows(const std::string& title) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count)) return false;
        bool shown = false;
        for (unsigned i = 0; i < count && !shown; ++i) {
            XWindowAttributes attributes{};
            char* name = nullptr;
            if (XGetWindowAttributes(m_display, children[i], &attributes) && attributes.map_state == IsViewable &&
                XFetchName(m_display, children[i], &name) && name) {
                shown = title == name;
            }
            if (name) XFree(name);
        }
        if (children) XFree(children);
        return shown;
    }

    // The window with this title on the screen, if it is there.
    [[nodiscard]] std::optional<Window> shown_window(const std::string& title) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count)) return std::nullopt;
        std::optional<Window> found;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes{};
            char* name = nullptr;
            if (XGetWindowAttributes(m_display, children[i], &attributes) && attributes.map_state == IsViewable &&
                XFetchName(m_display, children[i], &name) && name && title == name) {
                found = children[i];
            }
            if (name) XFree(name);
        }
        if (children) XFree(children);
        return found;
    }

    // Whether a window with this title is on the screen and shows, somewhere, a pixel of
    // this colour.
    [[nodiscard]] bool shows_colour(const std::string& title, unsigned long red, unsigned long green,
                                    unsigned long blue) {
        const auto window = shown_window(title);
        return window && test::window_shows_colour(m_display, *window, red, green, blue, 12);
    }

    // Takes the talk key, as another program that registered it first.
    void take_talk_key() {
        const unsigned modifiers = ControlMask | Mod1Mask;
        XGrabKey(m_display, XKeysymToKeycode(m_display, XK_space), modifiers, DefaultRootWindow(m_display), True,
                 GrabModeAsync, GrabModeAsync);
        XSync(m_display, False);
    }

    // Ctrl+Alt+Space, held down in the order a hand presses it.
    void press_talk_key() {
        for (KeySym key : {XK_Control_L, XK_Alt_L, XK_space}) {
            XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, key), True, CurrentTime);
            m_held.push_back(key);
        }
        XSync(m_display, False);
    }
    void release_talk_key() {
        while (!m_held.empty()) {
            XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, m_held.back()), False, CurrentTime);
            m_held.pop_back();
        }
        XSync(m_display, False);
    }

private:
    Display* m_display;
    std::vector<KeySym> m_held;
};

// How the service asks the program to send its audio, and the text it gives back.
struct Upload {
    const char* name;
    bool streaming;
    const char* polished;
    // Whether the program shows its windows (the HUD among them) on the display.
    bool windows = false;
};

void PrintTo(const Upload& upload, std::ostream* out) { *out << upload.name; }

// The dbusmenu rows of a layout's top level: "-" for a separator, "label >" for a submenu.
std::vector<std::string> menu_rows(const Json& layout) {
    std::vector<std::string> rows;
    for (const Json& child : layout[1][2]) {
        const Json& props = child[1];
        if (props.value("type", "standard") == "separator") {
            rows.emplace_back("-");
        } else if (props.value("children-display", "") == "submenu") {
            rows.push_back(props.value("label", "") + " >");
        } else {
            rows.push_back(props.value("label", ""));
        }
    }
    return rows;
}

// The dbusmenu id of the top-level row with this label; -1 when none.
int menu_id(const Json& layout, const std::string& label) {
    for (const Json& child : layout[1][2]) {
        if (child[1].value("label", "") == label) return child[0].get<int>();
    }
    return -1;
}

class WholeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_env.emplace("XDG_RUNTIME_DIR", runtime.path().string());
        fs::create_directory(work.path() / "data");
        data_env.emplace("XDG_DATA_HOME", (work.path() / "data").string());
        no_pulse_server.emplace("PULSE_SERVER", std::nullopt);

        // The display.
        x_server = std::make_unique<test::BackgroundProgram>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                     "1280x800x24"},
            3);
        const std::string number = x_server->ready_line();
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        display = ":" + number;
        display_env.emplace("DISPLAY", display);
        no_wayland.emplace("WAYLAND_DISPLAY", std::nullopt);
        desk = std::make_unique<Desk>(display);
        ASSERT_TRUE(desk->open());

        // The session bus, its keyring (a fresh login keyring, unlocked, so storing needs no
        // prompt) and the panel.
        bus = std::make_unique<test::PrivateBus>();
        ASSERT_FALSE(bus->address().empty());
        bus_env.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address());
        panel = std::make_unique<test::BusPeer>(bus->address());
        ASSERT_TRUE(panel->connected());
        keyring = std::make_unique<test::BackgroundProgram>(
            std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, 3,
            "a throw-away password");
        ASSERT_TRUE(eventually([&] { return panel->name_has_owner("org.freedesktop.secrets"); }, "the keyring"));
        ASSERT_TRUE(panel->become_watcher());

        // The audio server: its default source is the pipe the test speaks into.
        const fs::path fifo = runtime.path() / "microphone.fifo";
        const fs::path script = work.path() / "audio.pa";
        test::write_all(script, "load-module module-native-protocol-unix\n"
                                "load-module module-null-sink sink_name=quillfen_speakers\n"
                                "load-module module-pipe-source source_name=quillfen_microphone file=" +
                                    fifo.string() +
                                    " format=s16le rate=48000 channels=2\n"
                                    "set-default-sink quillfen_speakers\n"
                                    "set-default-source quillfen_microphone\n");
        audio_server = std::make_unique<test::BackgroundProgram>(
            std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                     "-F", script.string()},
            3);
        ASSERT_TRUE(eventually(
            [] {
                const auto info = test::run_program({"pactl", "info"});
                return info.exit_code == 0 && info.output.find("Default Source: quillfen_microphone") != std::string::npos;
            },
            "the audio server"));
        microphone = std::make_unique<Microphone>(fifo);
        ASSERT_TRUE(microphone->open());
        speech = speech_pcm(work.path());
        ASSERT_GT(speech.size(), 48000u * 4);  // more than a second

        // The service double, reached only through its own CA.
        ASSERT_TRUE(service.start());
        test::write_all(service_file,
                        dump_compact(Json{{"base_url", service.base_url()}, {"ca_file", service.ca_file().string()}}));

        fs::create_directories(app_data.app_dir());
        test::write_all(app_data.app_dir() / "settings.json", R"({"ui_locale": "en"})");

        // The program in a folder of its own, so its log (beside it) is this test's alone.
        std::error_code linked;
        fs::create_hard_link(QUILLFEN_PROGRAM, executable, linked);
        if (linked) fs::copy_file(QUILLFEN_PROGRAM, executable);

        // What the user copied in another program before dictating.
        users_copy = std::make_unique<test::BackgroundProgram>(
            std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-in"}, 3, USERS_COPY);
        ASSERT_TRUE(eventually([] { return clipboard_text() == USERS_COPY; }, "the user's copy on the clipboard"));
    }

    // Starts the program in test mode with the display's keyboard and clipboard, pointed at
    // the service double, and waits until its talk key is registered (unless `registered` is
    // No: another program holds it).
    enum class TalkKey { Registered, Taken };
    void start_program(const std::vector<std::string>& extra = {}, TalkKey talk_key = TalkKey::Registered) {
        std::vector<std::string> args{"--test-control=" + (work.path() / "handover.json").string(),
                                      "--service=" + service_file.string(), "--x11-hotkey", "--x11-paste"};
        args.insert(args.end(), extra.begin(), extra.end());
        windows_shown = std::find(extra.begin(), extra.end(), "--x11-windows") != extra.end();
        program = std::make_unique<test::Program>(args, work.path(), output, executable);
        ASSERT_TRUE(program->started());
        ASSERT_TRUE(control.connect(work.path() / "handover.json")) << test::read_all(output);
        if (talk_key == TalkKey::Taken) return;
        ASSERT_TRUE(eventually(
            [&] { return control.run("hotkey.registered", Json{{"hotkey", TALK_KEY}}).value_or(false) == true; },
            "the talk key registered"))
            << log_text();
    }

    // Signs in as the user does: the code asked for, then typed into the sign-in page.
    void sign_in() {
        auto asked = control.run("account.send_code", Json{{"email", EMAIL}});
        ASSERT_TRUE(asked.has_value()) << asked.error();
        Json results;
        ASSERT_TRUE(eventually(
            [&] {
                results = control.run("account.send_code_results").value_or(Json::array());
                return !results.empty();
            },
            "the code request to end"));
        ASSERT_EQ(results, Json::array({nullptr}));
        const auto code = service.last_code(EMAIL);
        ASSERT_TRUE(code.has_value());
        sign_in_code = *code;

        // The sign-in page, opened as its window opens it.
        test::PageClient page;
        ASSERT_NO_FATAL_FAILURE(open_page("signin", page));
        page.invoke(1, "sign_in", Json{{"email", EMAIL}, {"code", sign_in_code}});
        // Its reply, unless the sign-in closed the window first.
        for (auto message = page.next(); message; message = page.next()) {
            if ((*message)["type"] != "reply" || (*message)["id"] != 1) continue;
            ASSERT_EQ((*message)["ok"], true) << message->dump();
            break;
        }
        // Signed in once the account's stats arrived: they say how to upload.
        ASSERT_TRUE(eventually([&] { return tray_row("quota") == QUOTA_ROW; }, "the account's credits in the tray"))
            << tray_row("quota") << "\n" << log_text();
    }

    // Connects `page` as the page of the open window `label`, as its window opens it.
    void open_page(const std::string& label, test::PageClient& page) {
        auto opened = control.run("page.open", Json{{"label", label}});
        ASSERT_TRUE(opened.has_value()) << opened.error();
        const std::string url = (*opened)["url"];
        ASSERT_TRUE(url.starts_with(control.origin())) << url;
        const std::string host = control.origin().substr(std::string("http://").size());
        auto launched = test::http_exchange(control.port(), test::http_get(url.substr(control.origin().size()), host));
        ASSERT_EQ(launched.status, 302);
        std::smatch token;
        const std::string location = launched.headers["location"];
        ASSERT_TRUE(std::regex_match(location, token, std::regex("/([A-Za-z0-9_-]{43})/.*"))) << location;
        ASSERT_TRUE(page.connect(control.port(), "/" + token[1].str() + "/_qf/socket", control.origin()).has_value());
    }

    // The text of the tray model's row with this id.
    std::string tray_row(const std::string& id) {
        auto tray = control.run("tray.read");
        if (!tray) return tray.error();
        for (const Json& row : (*tray)["icons"][0]["menu"]) {
            if (row.value("id", "") == id) return row.value("text", "");
        }
        return "";
    }

    // The client window in the user's hands: focused, in a process of the program's user or
    // of `user`.
    void open_client_window(std::optional<UserIds> user = std::nullopt) {
        client = std::make_unique<ClientWindow>(display, user);
        ASSERT_GT(client->pid(), 0);
        auto focused = client->wait_focused();
        ASSERT_TRUE(focused.has_value()) << focused.error();
        client_window = *focused;
    }

    // Speaks a round and holds the key for the next: the service's reply to the first, held
    // back behind the gate "the next round held" and logged as polished in 2500 ms, comes
    // while the key is down.
    void first_text_comes_while_the_next_round_is_held() {
        ASSERT_NO_FATAL_FAILURE(speak_a_round());
        // The next press counts once the first round has closed, half a second after the release.
        ASSERT_TRUE(eventually(
            [&] {
                auto round = control.run("round.read");
                return round && (*round)["round_id"] == 1 && (*round)["live"] == false;
            },
            "the first round closed"))
            << log_text();
        ASSERT_NO_FATAL_FAILURE(press_and_speak());
        service.open_gate("the next round held");
        ASSERT_TRUE(eventually([&] { return logged("polished in 2500ms, scenario=dictation"); }, "the first text"))
            << log_text();
    }

    // Holds the talk key while the sentence is spoken into the microphone, then lets go.
    void speak_a_round() {
        ASSERT_NO_FATAL_FAILURE(press_and_speak());
        desk->release_talk_key();
    }

    // Presses the talk key and speaks the sentence into the microphone, the key still held.
    void press_and_speak() {
        ASSERT_EQ(desk->focus(), client_window) << "the client window lost the focus";
        desk->press_talk_key();
        ASSERT_TRUE(eventually(
            [&] {
                auto round = control.run("round.read");
                return round && (*round)["phase"] == "listening" && (*round)["live"] == true;
            },
            "listening"))
            << log_text();
        // The HUD, a window of its own on the display, shows the round without taking the focus.
        if (windows_shown) {
            ASSERT_TRUE(eventually([&] { return desk->shows(HUD_TITLE); }, "the HUD on the display")) << log_text();
        }
        microphone->say(speech);
        // Well past the pipe's 64 KiB (340 ms): the server has read the whole sentence.
        ASSERT_TRUE(eventually([&] { return microphone->said_and_followed_by(800ms); }, "the sentence spoken"));
        ASSERT_FALSE(microphone->failed());
    }

    // Whether the log holds a line with exactly this message.
    [[nodiscard]] bool logged(const std::string& message) const {
        return log_text().find(" " + message + "\n") != std::string::npos;
    }

    // The time of the first line with exactly this message, in Unix milliseconds, from
    // `not_before` on.
    [[nodiscard]] std::optional<std::int64_t> logged_at_ms(const std::string& message,
                                                           std::int64_t not_before = 0) const {
        static const std::regex LINE(R"((\d+)\.(\d{3}) (.*))");
        std::istringstream lines(log_text());
        std::smatch match;
        for (std::string line; std::getline(lines, line);) {
            if (!std::regex_match(line, match, LINE) || match[3] != message) continue;
            const std::int64_t at = std::stoll(match[1].str()) * 1000 + std::stoll(match[2].str());
            if (at >= not_before) return at;
        }
        return std::nullopt;
    }

    [[nodiscard]] std::string log_text() const {
        return fs::exists(log_file) ? test::read_all(log_file) : std::string("(no log)");
    }

    // The history as the program reads it, once it holds a record.
    Json history() {
        Json records = Json::array();
        EXPECT_TRUE(eventually(
            [&] {
                records = control.run("history.read").value_or(Json::array());
                return !records.empty();
            },
            "the history record"))
            << log_text();
        return records;
    }

    // What the log never holds: the session's token (as the service saw it), the sign-in
    // code, the e-mail address and the dictated text.
    void expect_log_keeps_secrets(const std::string& polished) {
        const auto polish = service.requests_to("/polish");
        ASSERT_FALSE(polish.empty());
        const std::string authorization = polish[0].header("Authorization").value_or("");
        ASSERT_TRUE(authorization.starts_with("Bearer ")) << authorization;
        const std::string token = authorization.substr(7);
        ASSERT_FALSE(token.empty());
        const std::string log = log_text();
        for (const auto& [what, secret] : {std::pair<std::string, std::string>{"the session token", token},
                                           {"the e-mail address", EMAIL},
                                           {"the dictated text", polished}}) {
            EXPECT_EQ(log.find(secret), std::string::npos) << what << " is in the log:\n" << log;
        }
        // The code is six digits: as a number of its own, not inside a time stamp.
        EXPECT_FALSE(std::regex_search(log, std::regex("(^|[^0-9])" + sign_in_code + "([^0-9]|$)")))
            << "the sign-in code is in the log:\n" << log;
    }

    // The program said nothing of GLib's kind on its output: no warning or critical of GTK,
    // WebKit or GLib (a critical ends it anyway under the tests' G_DEBUG).
    void expect_no_glib_warnings() const {
        const std::string said = test::read_all(output);
        EXPECT_EQ(said.find("WARNING **"), std::string::npos) << said;
        EXPECT_EQ(said.find("CRITICAL **"), std::string::npos) << said;
    }

    // The whole milliseconds of each "release to paste: N ms" line, once there is one.
    std::vector<long> release_to_paste_ms() {
        static const std::regex LINE(R"(\n\d+\.\d{3} release to paste: (\d+) ms(?=\n))");
        std::vector<long> found;
        (void)eventually(
            [&] {
                const std::string log = "\n" + log_text();
                found.clear();
                for (auto match = std::sregex_iterator(log.begin(), log.end(), LINE); match != std::sregex_iterator();
                     ++match) {
                    found.push_back(std::stol((*match)[1].str()));
                }
                return !found.empty();
            },
            "the release-to-paste line");
        return found;
    }

    // The tray as the panel shows it: its menu's rows and texts, read over the bus; its
    // settings row opens the settings window and its quit row ends the program with 0.
    void use_tray_over_the_bus() {
        auto items = panel->wait_for_registrations(1, test::EVENTUALLY_DEADLINE);
        ASSERT_EQ(items.size(), 1u) << log_text();
        const std::vector<std::string> expected{"Hold " + TALK_KEY + " to talk",
                                                "-",
                                                "Output language >",
                                                QUOTA_ROW,
                                                "-",
                                                "Settings…",
                                                "Switch account",
                                                "Sign out",
                                                "Quit Quillfen"};
        Json layout;
        const auto read_layout = [&] {
            auto read = panel->call(items[0], "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
            if (read) layout = *read;
            return read.has_value() && menu_rows(layout) == expected;
        };
        ASSERT_TRUE(eventually(read_layout, "the menu as the program shows it")) << layout.dump();
        const auto click = [&](const std::string& label) {
            const int id = menu_id(layout, label);
            ASSERT_GT(id, 0) << label << " in " << layout.dump();
            auto done = panel->call(items[0], "/MenuBar", "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
            ASSERT_TRUE(done.has_value()) << done.error();
        };

        click("Settings…");
        EXPECT_TRUE(eventually(
            [&] {
                for (const Json& window : control.run("page.windows").value_or(Json::array())) {
                    if (window["label"] == "settings") return window["page"] == "settings.html";
                }
                return false;
            },
            "the settings window"));

        click("Quit Quillfen");
        EXPECT_EQ(program->wait_exit(), std::optional<int>(0)) << test::read_all(output);
    }

    test::TempDir work;
    test::TempDir runtime;  // the audio server's, the keyring's and the program's sockets
    std::optional<test::ScopedEnv> runtime_env, data_env, no_pulse_server, display_env, no_wayland, bus_env;
    test::ScopedAppData app_data;
    const fs::path executable = work.path() / "quillfen";
    const fs::path log_file = work.path() / "quillfen.log";
    const fs::path output = work.path() / "out";
    const fs::path service_file = work.path() / "double.json";

    std::unique_ptr<test::BackgroundProgram> x_server;
    std::string display;
    std::unique_ptr<Desk> desk;
    std::unique_ptr<test::PrivateBus> bus;
    std::unique_ptr<test::BusPeer> panel;
    std::unique_ptr<test::BackgroundProgram> keyring;
    std::unique_ptr<test::BackgroundProgram> audio_server;
    std::unique_ptr<Microphone> microphone;
    std::string speech;
    test::ServiceDouble service;
    std::unique_ptr<test::BackgroundProgram> users_copy;
    std::unique_ptr<ClientWindow> client;
    Window client_window = 0;
    std::unique_ptr<test::Program> program;
    test::TestControl control;
    std::string sign_in_code;
    bool windows_shown = false;
};

class WholeProgramRound : public WholeProgram, public ::testing::WithParamInterface<Upload> {};

// A round from the talk key to the text in the focused window, with the user's clipboard
// back afterwards, the record in the history and nothing secret in the log; then the tray.
TEST_P(WholeProgramRound, DictatedTextLandsInTheFocusedWindowAndTheClipboardComesBack) {
    const Upload upload = GetParam();
    service.set_stats(EMAIL, {{"upload_audio_format", "ogg_opus"}, {"upload_streaming", upload.streaming}});
    service.set_polished({{"polished_text", upload.polished},
                          {"pipeline_latency_ms", 42},
                          {"detected_language", "en"},
                          {"scenario", "dictation"}});
    ASSERT_NO_FATAL_FAILURE(start_program(upload.windows ? std::vector<std::string>{"--x11-windows"}
                                                         : std::vector<std::string>{}));
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(open_client_window());
    const Window users_owner = desk->clipboard_owner();

    ASSERT_NO_FATAL_FAILURE(speak_a_round());

    ASSERT_TRUE(eventually([&] { return !client->pastes().empty(); }, "the paste")) << log_text();
    EXPECT_EQ(client->pastes(), (std::vector<std::optional<std::string>>{upload.polished}));
    const Json records = history();
    ASSERT_EQ(records.size(), 1u) << records.dump();
    EXPECT_EQ(records[0]["text"], upload.polished);
    EXPECT_EQ(records[0]["written"], true);
    const auto release_to_paste = release_to_paste_ms();
    ASSERT_EQ(release_to_paste.size(), 1u) << log_text();
    RecordProperty("release_to_paste_ms", std::to_string(release_to_paste[0]));
    std::cout << "[ figures  ] release to paste, " << upload.name << ": " << release_to_paste[0] << " ms\n";

    // The program borrowed the clipboard (the user's copy was another program's) and gives
    // the user's text back.
    EXPECT_NE(desk->clipboard_owner(), users_owner);
    EXPECT_TRUE(eventually([] { return clipboard_text() == USERS_COPY; }, "the user's copy back on the clipboard"))
        << clipboard_text().value_or("(no text)");
    EXPECT_EQ(client->pastes().size(), 1u);
    if (upload.windows) {
        EXPECT_TRUE(eventually([&] { return !desk->shows(HUD_TITLE); }, "the HUD gone"));
    }

    const auto polish = service.requests_to("/polish");
    ASSERT_EQ(polish.size(), 1u);
    EXPECT_EQ(polish[0].chunked, upload.streaming);
    ASSERT_FALSE(polish[0].parts.empty());
    EXPECT_EQ(polish[0].parts[0].name, upload.streaming ? "audio_trim" : "audio");
    expect_log_keeps_secrets(upload.polished);

    use_tray_over_the_bus();
    expect_no_glib_warnings();
}

// The service's answer to a round comes while the user already holds the talk key for the
// next round (the service holds it back until then), and holds it well past the time the
// paste would wait for the keys on its own: the text goes in once the keys come up, the next
// round's text after it, and the user's clipboard comes back after both.
TEST_F(WholeProgram, ATextThatComesWhileTheNextRoundIsHeldGoesInFirst) {
    const std::string first = "Die erste Antwort kam spät.";
    const std::string second = "Die zweite kam gleich.";
    const auto answer = [](const std::string& text, int latency_ms) {
        test::Reply reply;
        reply.code = 0;
        reply.data = test::DoubleJson{{"polished_text", text},
                                      {"pipeline_latency_ms", latency_ms},
                                      {"detected_language", "de"},
                                      {"scenario", "dictation"}};
        return reply;
    };
    test::Reply late = answer(first, 2500);
    late.gate = "the next round held";
    service.set_stats(EMAIL, {{"upload_audio_format", "ogg_opus"}, {"upload_streaming", false}});
    service.script("POST", "/polish", late);
    service.script("POST", "/polish", answer(second, 42));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(open_client_window());

    ASSERT_NO_FATAL_FAILURE(first_text_comes_while_the_next_round_is_held());
    // The user holds the key on, longer than the paste waits for the keys when no round records.
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(client->pastes().empty()) << "pasted while Ctrl+Alt were held";
    desk->release_talk_key();

    ASSERT_TRUE(eventually(
        [&] {
            const auto pastes = client->pastes();
            return !pastes.empty() && pastes.back() == second;
        },
        "the second round's paste"))
        << log_text();
    EXPECT_EQ(client->pastes(), (std::vector<std::optional<std::string>>{first, second}));
    Json records;
    ASSERT_TRUE(eventually(
        [&] {
            records = control.run("history.read").value_or(Json::array());
            return records.size() >= 2;
        },
        "both records"));
    ASSERT_EQ(records.size(), 2u) << records.dump();
    EXPECT_EQ(records[0]["text"], second);
    EXPECT_EQ(records[1]["text"], first);
    EXPECT_EQ(records[0]["written"], true);
    EXPECT_EQ(records[1]["written"], true);
    EXPECT_TRUE(eventually([] { return clipboard_text() == USERS_COPY; }, "the user's copy back on the clipboard"))
        << clipboard_text().value_or("(no text)");

    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program->wait_exit(), std::optional<int>(0)) << test::read_all(output);
}

// Quit while the service keeps its answer back (a minute, far past the quit): the program
// ends at once with 0, the round it was finishing stops there, and nothing is pasted.
TEST_F(WholeProgram, QuitWhileARoundWaitsForItsTextEndsAtOnce) {
    service.set_stats(EMAIL, {{"upload_audio_format", "ogg_opus"}, {"upload_streaming", true}});
    service.script("POST", "/polish", test::Reply::delayed(60s));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(open_client_window());
    ASSERT_NO_FATAL_FAILURE(speak_a_round());
    // The whole recording has reached the service, which now holds its answer back.
    ASSERT_TRUE(service.wait_for_requests("/polish", 1, test::EVENTUALLY_DEADLINE)) << log_text();

    (void)control.run("tray.click", Json{{"id", "quit"}});
    // At once: the upload gives up within a tick of its watch, well inside the end's wait.
    EXPECT_EQ(program->wait_exit(10s), std::optional<int>(0)) << test::read_all(output);
    EXPECT_TRUE(logged("the program is ending; a finishing round stops without its paste")) << log_text();
    EXPECT_FALSE(logged("a round was still finishing at exit")) << log_text();
    EXPECT_TRUE(client->pastes().empty());
    EXPECT_EQ(clipboard_text(), USERS_COPY);
}

// Quit the moment the program has put the text on the clipboard for its paste (the pause
// before its keys stretched to three seconds, so the quit lands inside it). The user's copy,
// which the program's end puts back, is never pasted: nothing reaches the window, the
// desktop's clipboard manager keeps the user's copy, and the history says the text was not
// written.
TEST_F(WholeProgram, AQuitWhileThePasteHoldsTheClipboardPastesNothing) {
    const std::string polished = "Beinahe eingefügt.";
    service.set_polished(
        {{"polished_text", polished}, {"pipeline_latency_ms", 42}, {"detected_language", "de"}, {"scenario", "dictation"}});
    ClipboardManager manager(display);
    ASSERT_TRUE(manager.managing());
    ASSERT_NO_FATAL_FAILURE(start_program({"--paste-pause-ms=3000"}));
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(open_client_window());
    const Window users_owner = desk->clipboard_owner();

    ASSERT_NO_FATAL_FAILURE(speak_a_round());
    ASSERT_TRUE(eventually([&] { return desk->clipboard_owner() != users_owner; }, "the paste's text on the clipboard"))
        << log_text();
    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program->wait_exit(20s), std::optional<int>(0)) << test::read_all(output);

    EXPECT_TRUE(client->pastes().empty());
    EXPECT_EQ(clipboard_text(), USERS_COPY);
    auto records = parse_json(test::read_all(app_data.app_dir() / "history.json"));
    ASSERT_TRUE(records.has_value()) << records.error() << "\n" << log_text();
    ASSERT_EQ(records->size(), 1u) << records->dump();
    EXPECT_EQ((*records)[0]["written"], false);
    EXPECT_TRUE(logged("Writing failed: the program is ending")) << log_text();
}

// Round A's text comes while the user holds the key for round B; still holding, the user
// clicks a window of another user's process. When the keys come up, neither text goes into
// that window: the paste looks at its target again after the wait, and the refusal is shown.
TEST_F(WholeProgram, AWindowOfAnotherUserFocusedDuringTheWaitForTheKeysGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "a window of another user's process needs root to fork one";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    test::Reply late;
    late.code = 0;
    late.data = test::DoubleJson{
        {"polished_text", "Erst spät."}, {"pipeline_latency_ms", 2500}, {"detected_language", "de"}, {"scenario", "dictation"}};
    late.gate = "the next round held";
    service.set_stats(EMAIL, {{"upload_audio_format", "ogg_opus"}, {"upload_streaming", false}});
    service.script("POST", "/polish", late);
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(open_client_window());

    ASSERT_NO_FATAL_FAILURE(first_text_comes_while_the_next_round_is_held());
    // By now the first text's paste has found the user's own window and waits for the keys
    // (later only makes the test stricter, never wrong).
    std::this_thread::sleep_for(1s);
    ClientWindow other(display, UserIds{nobody->pw_uid, nobody->pw_gid});
    ASSERT_TRUE(other.wait_focused().has_value());
    desk->release_talk_key();

    ASSERT_TRUE(eventually(
        [&] {
            auto round = control.run("round.read");
            return round && (*round)["phase"] == "failed" &&
                   (*round)["detail"] == "Text cannot be written here";
        },
        "the refusal on the HUD"))
        << log_text();
    ASSERT_TRUE(eventually([&] { return history().size() >= 2; }, "both records")) << log_text();
    EXPECT_EQ(history()[0]["written"], false);
    EXPECT_EQ(history()[1]["written"], false);
    EXPECT_TRUE(other.pastes().empty());
    EXPECT_TRUE(client->pastes().empty());
    EXPECT_EQ(log_text().find("injection ok"), std::string::npos) << log_text();

    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program->wait_exit(), std::optional<int>(0)) << test::read_all(output);
}

// The talk key held three seconds past a five-second limit: the limit closes the round, its
// text comes while the key is still down, and it goes in once the key comes up, however long
// past the paste's own wait for the keys that is.
TEST_F(WholeProgram, AKeyHeldPastTheLimitStillGetsItsText) {
    const std::string polished = "Etwas zu lang gehalten.";
    service.set_stats(EMAIL, {{"max_input_seconds", 5}});
    service.set_polished(
        {{"polished_text", polished}, {"pipeline_latency_ms", 42}, {"detected_language", "de"}, {"scenario", "dictation"}});
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(open_client_window());

    ASSERT_NO_FATAL_FAILURE(press_and_speak());
    ASSERT_TRUE(eventually([&] { return logged("no release edge arrived; closing the round at the limit"); },
                           "the limit's close"))
        << log_text();
    ASSERT_TRUE(eventually([&] { return logged("polished in 42ms, scenario=dictation"); }, "the text")) << log_text();
    // Longer than the paste waits for modifier keys on their own.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(client->pastes().empty()) << "pasted while Ctrl+Alt were held";
    desk->release_talk_key();

    ASSERT_TRUE(eventually([&] { return !client->pastes().empty(); }, "the paste")) << log_text();
    EXPECT_EQ(client->pastes(), (std::vector<std::optional<std::string>>{polished}));
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0]["written"], true);

    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program->wait_exit(), std::optional<int>(0)) << test::read_all(output);
}

// Quit while the service holds the settings page's quota calls, each on a thread of the
// page commands' own: the program ends at once with 0.
TEST_F(WholeProgram, QuitWhileTheServiceHoldsPageCommandsEndsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    const std::size_t before = service.requests_to("/api/v1/user/stats").size();
    for (int i = 0; i < 4; ++i) service.script("GET", "/api/v1/user/stats", test::Reply::delayed(60s));
    ASSERT_TRUE(control.run("window.settings").has_value());
    test::PageClient settings;
    ASSERT_NO_FATAL_FAILURE(open_page("settings", settings));
    for (int id = 1; id <= 4; ++id) settings.invoke(id, "quota");
    ASSERT_TRUE(service.wait_for_requests("/api/v1/user/stats", before + 4, test::EVENTUALLY_DEADLINE)) << log_text();

    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program->wait_exit(20s), std::optional<int>(0)) << test::read_all(output);
}

INSTANTIATE_TEST_SUITE_P(Uploads, WholeProgramRound,
                         ::testing::Values(Upload{"Streamed", true, "Grüße vom Dienst, gestreamt."},
                                           Upload{"Complete", false, "Grüße vom Dienst, in einem Stück."},
                                           Upload{"StreamedWithTheDisplaysWindows", true,
                                                  "Grüße vom Dienst, neben dem HUD.", true}),
                         [](const ::testing::TestParamInfo<Upload>& info) { return std::string(info.param.name); });

// At start the talk key belongs to another program: the HUD tells so for 8 s. It goes on
// screen only once its page has read and drawn the failure (never as an empty card while the
// page loads), and the failure is on screen for the whole 8 s from then.
TEST_F(WholeProgram, ATalkKeyTakenAtStartIsOnTheHudForItsWholeTime) {
    desk->take_talk_key();
    ASSERT_NO_FATAL_FAILURE(start_program({"--x11-windows"}, TalkKey::Taken));
    // The failure's red dot, as the card of the failed phase draws it.
    const auto failure_shown = [&] { return desk->shows_colour(HUD_TITLE, 0xE2, 0x56, 0x4B); };

    ASSERT_TRUE(eventually([&] { return desk->shown_window(HUD_TITLE).has_value(); }, "the HUD on the display"))
        << log_text();
    const Json reads = control.run("page.calls", Json{{"label", "hud"}}).value_or(Json::object());
    EXPECT_GE(reads.value("current_phase", 0), 1) << "on screen before its page read the phase";
    ASSERT_TRUE(eventually(failure_shown, "the failure on the HUD")) << log_text();
    ASSERT_TRUE(eventually([&] { return !desk->shown_window(HUD_TITLE); }, "the HUD gone")) << log_text();
    // By the program's own clock: the hold starts once the HUD is on screen, after its show
    // was asked for, and the HUD goes no earlier than the whole 8 s after.
    const auto shown_at = logged_at_ms("hud show");
    ASSERT_TRUE(shown_at) << log_text();
    const auto hidden_at = logged_at_ms("hud hide", *shown_at);
    ASSERT_TRUE(hidden_at) << log_text();
    EXPECT_GE(*hidden_at - *shown_at, 8000) << log_text();
    EXPECT_NE(log_text().find(" " + TALK_KEY + " is used by another app. Choose another talk key in Settings.: "),
              std::string::npos)
        << log_text();

    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program->wait_exit(), std::optional<int>(0)) << test::read_all(output);
    expect_no_glib_warnings();
}

// The focused window belongs to a process of another user: the paste refuses it with the
// elevated-window text, the text is kept in the history as not written, and the user's
// clipboard is never touched.
TEST_F(WholeProgram, AWindowOfAnotherUsersProcessIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "a window of another user's process needs root to fork one";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string polished = "Nicht für dieses Fenster.";
    service.set_polished(
        {{"polished_text", polished}, {"pipeline_latency_ms", 42}, {"detected_language", "de"}, {"scenario", "dictation"}});
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(open_client_window(UserIds{nobody->pw_uid, nobody->pw_gid}));
    const Window users_owner = desk->clipboard_owner();
    ASSERT_NE(users_owner, static_cast<Window>(None));

    ASSERT_NO_FATAL_FAILURE(speak_a_round());

    const Json records = history();
    ASSERT_EQ(records.size(), 1u) << records.dump();
    EXPECT_EQ(records[0]["text"], polished);
    EXPECT_EQ(records[0]["written"], false);
    EXPECT_TRUE(eventually([&] { return logged(REFUSED_LINE); }, "the refusal in the log"))
        << log_text();
    EXPECT_EQ(service.requests_to("/polish").size(), 1u);

    // Nothing reached the window, and the clipboard is still the user's program's.
    EXPECT_TRUE(client->pastes().empty());
    EXPECT_EQ(desk->clipboard_owner(), users_owner);
    EXPECT_EQ(clipboard_text(), USERS_COPY);
    EXPECT_EQ(log_text().find("release to paste"), std::string::npos);
    expect_log_keeps_secrets(polished);

    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program->wait_exit(), std::optional<int>(0)) << test::read_all(output);
}

}  // namespace
}  // namespace qf
