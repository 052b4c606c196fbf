// The foreground window on a real X display (the test services' Xvfb, without a window
// manager: the test sets the root window's _NET_ACTIVE_WINDOW itself) and the level of the
// process behind it, as the server knows it or as the window claims it. These tests change the display's root window and focus, and run one at
// a time.

#include "platform/linux/x11_foreground_window.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "paste/inject.hpp"
#include "platform/fake/clipboard.hpp"
#include "platform/fake/input_method.hpp"
#include "platform/fake/key_simulator.hpp"
#include "state/i18n.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/x11_test.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/wait.h>
#include <unistd.h>
#undef Status

namespace qf {
namespace {

using test::display_name;
using test::ok;
// The test's windows and the root window's _NET_ACTIVE_WINDOW, removed when dropped.
class Desktop {
public:
    Desktop() : m_display(XOpenDisplay(display_name().c_str())) {}
    ~Desktop() {
        if (!m_display) return;
        XDeleteProperty(m_display, DefaultRootWindow(m_display), atom("_NET_ACTIVE_WINDOW"));
        XSetInputFocus(m_display, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(m_display, False);
        XCloseDisplay(m_display);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    [[nodiscard]] Display* display() const { return m_display; }

    // A mapped window (a child of `parent`, else top-level), with _NET_WM_PID when given.
    Window window(std::optional<long> pid, Window parent = 0) {
        const Window w = XCreateSimpleWindow(m_display, parent ? parent : DefaultRootWindow(m_display), 0, 0, 50, 50, 0,
                                             0, 0);
        if (pid) {
            XChangeProperty(m_display, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&*pid), 1);
        }
        XMapWindow(m_display, w);
        XSync(m_display, False);
        return w;
    }

    void set_active(Window w) {
        const long value = static_cast<long>(w);
        XChangeProperty(m_display, DefaultRootWindow(m_display), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(m_display, False);
    }

    void clear_active() {
        XDeleteProperty(m_display, DefaultRootWindow(m_display), atom("_NET_ACTIVE_WINDOW"));
        XSync(m_display, False);
    }

    // The input focus, once the window is viewable.
    ::testing::AssertionResult focus(Window w) {
        return test::eventually(
            [&] {
                XWindowAttributes attributes{};
                XGetWindowAttributes(m_display, w, &attributes);
                if (attributes.map_state != IsViewable) return false;
                XSetInputFocus(m_display, w, RevertToPointerRoot, CurrentTime);
                XSync(m_display, False);
                Window focused = 0;
                int revert = 0;
                XGetInputFocus(m_display, &focused, &revert);
                return focused == w;
            },
            "the focus");
    }

    void set_client_machine(Window w, const std::string& host) {
        XChangeProperty(m_display, w, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(host.data()), static_cast<int>(host.size()));
        XSync(m_display, False);
    }

private:
    Atom atom(const char* name) { return XInternAtom(m_display, name, False); }
    Display* m_display;
};

// A window of another process: a child of the test that (dropped to the user "nobody"
// first, when asked) opens the display itself, makes a top-level window that claims
// `claimed_pid` as its _NET_WM_PID, and lives until the test drops it.
enum class ChildUser { Same, Nobody };

class ChildWindow {
public:
    ChildWindow(ChildUser user, std::optional<long> claimed_pid) {
        int fds[2] = {-1, -1};
        if (::pipe(fds) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            if (user == ChildUser::Nobody &&
                (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
                ::_exit(1);
            }
            Display* display = XOpenDisplay(display_name().c_str());
            if (!display) ::_exit(1);
            const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
            if (claimed_pid) {
                XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(&*claimed_pid), 1);
            }
            XMapWindow(display, w);
            XSync(display, False);
            const unsigned long id = w;
            if (::write(fds[1], &id, sizeof id) != sizeof id) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        if (m_pid > 0) {
            unsigned long id = 0;
            if (::read(fds[0], &id, sizeof id) == sizeof id) m_window = id;
        }
        ::close(fds[0]);
    }
    ~ChildWindow() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ChildWindow(const ChildWindow&) = delete;
    ChildWindow& operator=(const ChildWindow&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }
    // None when the child could not make it.
    [[nodiscard]] Window window() const { return m_window; }

private:
    pid_t m_pid = -1;
    Window m_window = 0;
};

class X11ForegroundWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(display_name().empty()) << "the X11 tests run under scripts/with-test-services";
        ASSERT_NE(desktop.display(), nullptr);
        ASSERT_TRUE(ok(foreground.start()));
        ASSERT_TRUE(ok(by_property.start()));
    }

    Desktop desktop;
    X11ForegroundWindow foreground;
    // Trusts what the windows claim: the way without the server's word.
    X11ForegroundWindow by_property{{.environment = std::nullopt, .process_source = WindowProcessSource::Property}};
};

TEST_F(X11ForegroundWindowTest, ActiveWindowElseTheFocusAndWhatItClaims) {
    const long own = ::getpid();
    const Window top = desktop.window(own);
    const Window child = desktop.window(std::nullopt, top);
    const Window other = desktop.window(4242);

    // The window manager's word first.
    desktop.set_active(other);
    ASSERT_TRUE(desktop.focus(child));
    EXPECT_EQ(by_property.foreground_window(), WindowRef{other});
    EXPECT_EQ(by_property.window_process_id(WindowRef{other}), 4242u);

    // Without it, the focus: a child window's process is its top-level window's.
    desktop.clear_active();
    EXPECT_EQ(by_property.foreground_window(), WindowRef{child});
    EXPECT_EQ(by_property.window_process_id(WindowRef{child}), static_cast<ProcessId>(own));
    EXPECT_EQ(check_paste_target(by_property), TargetVerdict::Allowed);

    // No process: a window without the property, one gone, one of another machine.
    const Window bare = desktop.window(std::nullopt);
    EXPECT_EQ(by_property.window_process_id(WindowRef{bare}), 0u);
    XDestroyWindow(desktop.display(), bare);
    XSync(desktop.display(), False);
    EXPECT_EQ(by_property.window_process_id(WindowRef{bare}), 0u);
    desktop.set_client_machine(top, "another-host.invalid");
    EXPECT_EQ(by_property.window_process_id(WindowRef{child}), 0u);

    // Nothing active and the focus on no window: no foreground window.
    XSetInputFocus(desktop.display(), PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(desktop.display(), False);
    EXPECT_EQ(by_property.foreground_window(), std::nullopt);
}

// The server's word beats the window's claim: a sandboxed application claims a process id
// of its own namespace (here 2, a kernel thread of root's), and its window would be refused
// as more privileged.
TEST_F(X11ForegroundWindowTest, ServerKnowsTheProcessWhateverTheWindowClaims) {
    const Window claims_two = desktop.window(2);
    desktop.set_active(claims_two);
    EXPECT_EQ(foreground.window_process_id(WindowRef{claims_two}), static_cast<ProcessId>(::getpid()));
    EXPECT_EQ(by_property.window_process_id(WindowRef{claims_two}), 2u) << "what the claim alone gives";
    EXPECT_EQ(check_paste_target(foreground), TargetVerdict::Allowed);

    // Another process's window, with no claim at all; once it is gone, no process.
    std::optional<ChildWindow> other(std::in_place, ChildUser::Same, std::nullopt);
    ASSERT_NE(other->window(), 0u);
    const Window window = other->window();
    EXPECT_EQ(foreground.window_process_id(WindowRef{window}), static_cast<ProcessId>(other->pid()));
    other.reset();
    EXPECT_TRUE(test::eventually([&] { return foreground.window_process_id(WindowRef{window}) == 0; },
                                 "the window to go with its client"));
}

// The window of another user's process counts as more privileged: the paste refuses it
// with the elevated-window text and touches neither the clipboard nor the keys, even when
// the window claims the program's own process.
TEST_F(X11ForegroundWindowTest, WindowOfAnotherUsersProcessRefusesThePaste) {
    // Root's first process is another user's, unless the test runs as root.
    if (::getuid() != 0) {
        auto first = foreground.open_process(1);
        ASSERT_TRUE(first.has_value()) << first.error();
        EXPECT_EQ((*first)->integrity_level(), OTHER_USER_LEVEL);
        GTEST_SKIP() << "a window of another user's process needs the test to run as root";
    }
    ChildWindow other(ChildUser::Nobody, ::getpid());
    ASSERT_NE(other.window(), 0u);
    desktop.set_active(other.window());
    EXPECT_EQ(foreground.window_process_id(WindowRef{other.window()}), static_cast<ProcessId>(other.pid()));

    auto opened = foreground.open_process(static_cast<ProcessId>(other.pid()));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ((*opened)->integrity_level(), OTHER_USER_LEVEL);
    EXPECT_EQ(foreground.current_process()->integrity_level(), SAME_USER_LEVEL);

    FakeClipboard clipboard;
    FakeKeyboard keyboard;
    FakeInputMethod input_method;
    Paster paster({clipboard, keyboard, foreground, input_method}, test::fast_paste_config());
    auto pasted = paster.inject_text({}, CommitIme::No, "text");
    ASSERT_FALSE(pasted.has_value());
    EXPECT_EQ(pasted.error(), (PasteFailure{"error.cannot_write_here", t("error.elevated_window")}));
    EXPECT_TRUE(clipboard.calls().empty());
    EXPECT_TRUE(keyboard.events().empty());
}

// A process that has ended cannot be opened: its window is refused as well.
TEST_F(X11ForegroundWindowTest, WindowOfAProcessThatHasEndedIsRefused) {
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    EXPECT_FALSE(by_property.open_process(static_cast<ProcessId>(gone)).has_value());
    desktop.set_active(desktop.window(gone));
    EXPECT_EQ(check_paste_target(by_property), TargetVerdict::Refused);
}

TEST(ProcessLevel, FromTheUserIdsOfTheStatus) {
    const std::string own = "Name:\tquillfen\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n";
    struct Case {
        const char* status;
        std::optional<IntegrityLevel> level;
    };
    const Case cases[] = {
        {"Name:\tother\nUid:\t1000\t1000\t1000\t1000\n", SAME_USER_LEVEL},
        {"Uid:\t0\t0\t0\t0\n", OTHER_USER_LEVEL},
        {"Uid:\t1001\t1001\t1001\t1001\n", OTHER_USER_LEVEL},
        {"Uid:\t1000\t0\t1000\t0\n", OTHER_USER_LEVEL},   // set-user-id root
        {"Uid:\t1000\t1000\t0\t1000\n", OTHER_USER_LEVEL},  // can become root again
        {"Name:\tx\n", std::nullopt},
        {"Uid:\t1000\t1000\n", std::nullopt},
        {"Uid:\tabc\t1000\t1000\t1000\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(process_level_from_status(c.status, own), c.level) << c.status;
    EXPECT_EQ(process_level_from_status(own, "Name:\tbroken\n"), std::nullopt);
}

}  // namespace
}  // namespace qf
