// The whole paste on a real X display (the test services' Xvfb): the display's clipboard,
// keys and foreground window together, into a window of the test's own that behaves as an
// application does: on Ctrl+V it asks the clipboard for its text. These tests share the
// display's one clipboard and keyboard and run one at a time.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/guarded.hpp"
#include "paste/inject.hpp"
#include "platform/linux/input_method.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_foreground_window.hpp"
#include "platform/linux/x11_key_simulator.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/x11_test.hpp"
#include "support/x11_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#undef Status

namespace qf {
namespace {

using test::display_name;
using test::ok;
using namespace std::chrono_literals;

// The clipboard's text as an application reads it (one conversion to UTF8_STRING into a
// window of its own); none when nobody owns it, the owner refuses or does not answer.
std::optional<std::string> clipboard_text(Display* display, Window window) {
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom property = XInternAtom(display, "TEST_PASTED", False);
    XConvertSelection(display, clipboard, XInternAtom(display, "UTF8_STRING", False), property, window, CurrentTime);
    XFlush(display);
    const auto give_up = std::chrono::steady_clock::now() + test::EVENTUALLY_DEADLINE;
    for (;;) {
        XEvent event;
        if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
            if (event.xselection.property == None) return std::nullopt;
            return test::take_text_property(display, window, property);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
}

// An application's window with the keyboard focus, on a thread and a connection of its own:
// each Ctrl+V it gets pastes the clipboard's text into what it holds.
class Application {
public:
    Application() : m_display(XOpenDisplay(display_name().c_str())) {
        if (!m_display) return;
        XSetWindowAttributes attributes{};
        attributes.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
        m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0, 200, 100, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWEventMask, &attributes);
        XDeleteProperty(m_display, DefaultRootWindow(m_display), XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False));
        XMapWindow(m_display, m_window);
        XSync(m_display, False);
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { serve(); });
    }
    ~Application() {
        if (!m_display) return;
        const std::uint64_t one = 1;
        (void)!::write(m_stop, &one, sizeof one);
        m_thread.join();
        ::close(m_stop);
        XCloseDisplay(m_display);
    }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    [[nodiscard]] bool ready() const { return m_display != nullptr; }
    [[nodiscard]] bool focused() const { return m_focused.load(); }
    [[nodiscard]] std::string text() { return m_text.copy(); }

private:
    void serve() {
        for (;;) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == MapNotify) {
                    XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
                    XSync(m_display, False);
                    m_focused = true;
                }
                if (event.type == KeyPress && (event.xkey.state & ControlMask) != 0 &&
                    XLookupKeysym(&event.xkey, 0) == 'v') {
                    if (auto pasted = clipboard_text(m_display, m_window)) {
                        auto text = m_text.lock();
                        text->append(*pasted);
                    }
                }
            }
            pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_stop, POLLIN, 0}};
            (void)::poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) return;
        }
    }

    Display* m_display;
    Window m_window = 0;
    int m_stop = -1;
    std::atomic<bool> m_focused{false};
    Guarded<std::string> m_text;
    std::thread m_thread;
};

// What another program reads from the clipboard now.
std::optional<std::string> read_as_another_program() {
    Display* display = XOpenDisplay(display_name().c_str());
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    auto text = clipboard_text(display, window);
    XCloseDisplay(display);
    return text;
}

// The text reaches the focused window by Ctrl+V, no key stays down, and once the clean-up
// is due the user's clipboard is back.
TEST(X11Paste, TextReachesTheFocusedWindowAndTheUsersClipboardComesBack) {
    ASSERT_FALSE(display_name().empty()) << "the X11 tests run under scripts/with-test-services";
    // The user's earlier copy, in another program.
    X11Clipboard users_program;
    ASSERT_TRUE(ok(users_program.start()));
    ASSERT_TRUE(users_program.write_text("the user's own", ClipboardMarking::Plain).has_value());

    Application application;
    ASSERT_TRUE(application.ready());
    ASSERT_TRUE(test::eventually([&] { return application.focused(); }, "the focus"));

    X11Clipboard clipboard;
    X11Keyboard keyboard;
    X11ForegroundWindow foreground;
    NoInputMethod input_method;
    ASSERT_TRUE(ok(clipboard.start()));
    ASSERT_TRUE(ok(keyboard.start()));
    ASSERT_TRUE(ok(foreground.start()));
    Paster paster({clipboard, keyboard, foreground, input_method}, test::fast_paste_config());

    auto pasted = paster.inject_text({}, CommitIme::Yes, "dictated: grüße");
    ASSERT_TRUE(pasted.has_value()) << pasted.error().cause;
    ASSERT_TRUE(test::eventually([&] { return application.text() == "dictated: grüße"; }, "the paste"))
        << application.text();
    EXPECT_TRUE(keyboard.modifiers_down().value().empty());

    paster.keeper().expire_cleanup_delay_for_test();
    EXPECT_TRUE(test::eventually([] { return read_as_another_program() == "the user's own"; },
                                 "the user's clipboard to come back"));
    EXPECT_EQ(paster.keeper().saved_kind(), SavedKind::Unset);
}

}  // namespace
}  // namespace qf
