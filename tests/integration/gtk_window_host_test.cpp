// The windows on a real X display: each test process has an Xvfb display of its own with a
// window manager (openbox) and a dock that takes the top of the screen, and the tests look
// at the windows as another X client sees them.

#include "platform/linux/gtk_window_host.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "paste/inject.hpp"
#include "platform/linux/input_method.hpp"
#include "platform/linux/process_environment.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_foreground_window.hpp"
#include "platform/linux/x11_key_simulator.hpp"
#include "platform/linux/url_opener.hpp"
#include "platform/linux/x11_display.hpp"
#include "round/round_state.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/subprocess.hpp"
#include "support/test_support.hpp"
#include "support/x11_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#undef Status

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr int SCREEN_WIDTH = 1600;
constexpr int SCREEN_HEIGHT = 900;
constexpr int DOCK_HEIGHT = 40;  // the work area starts below it

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

// The test's X client: reads what the window manager and other clients see.
class XClient {
public:
    explicit XClient(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
        if (m_display) m_root = DefaultRootWindow(m_display);
    }
    ~XClient() {
        if (m_display) XCloseDisplay(m_display);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    [[nodiscard]] Display* display() const { return m_display; }
    [[nodiscard]] Window root() const { return m_root; }
    Atom atom(const char* name) { return XInternAtom(m_display, name, False); }

    // A property of 32-bit items (CARDINAL, ATOM, WINDOW).
    std::vector<long> longs(Window window, const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::vector<long> out;
        if (XGetWindowProperty(m_display, window, atom(name), 0, 1024, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
            XFree(data);
        }
        return out;
    }

    bool has_atom(Window window, const char* property, const char* value) {
        const long wanted = static_cast<long>(atom(value));
        for (long a : longs(window, property)) {
            if (a == wanted) return true;
        }
        return false;
    }

    std::string name(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(m_display, window, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type,
                               &format, &count, &after, &data) == Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return out;
    }

    // The window (a client, not the manager's frame) whose title is `title`.
    std::optional<Window> find(const std::string& title) {
        XSync(m_display, False);
        return find_below(m_root, title);
    }

    Rect geometry(Window window) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(m_display, window, &attributes)) return {};
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(m_display, window, m_root, 0, 0, &x, &y, &child);
        return {x, y, attributes.width, attributes.height};
    }

    int depth(Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(m_display, window, &attributes) ? attributes.depth : 0;
    }

    bool viewable(Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(m_display, window, &attributes) && attributes.map_state == IsViewable;
    }

    Window active() {
        auto value = longs(m_root, "_NET_ACTIVE_WINDOW");
        return value.empty() ? 0 : static_cast<Window>(value[0]);
    }

    Window input_focus() {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        return focus;
    }

    // Asks the window manager, as a pager would, to do something to a window.
    void ask_manager(Window window, const char* message, std::vector<long> data) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom(message);
        event.xclient.format = 32;
        for (std::size_t i = 0; i < data.size() && i < 5; ++i) event.xclient.data.l[i] = data[i];
        XSendEvent(m_display, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(m_display);
    }

    // Returns once the window manager has handled everything asked of it before: it answers
    // a request for a new window's frame extents in order. `ask` Repeated: asked again until
    // answered, for a manager that is still starting (it may show itself on the root window
    // before it listens there).
    enum class Ask { Once, Repeated };
    [[nodiscard]] bool manager_caught_up(Ask ask = Ask::Once) {
        Window probe = XCreateSimpleWindow(m_display, m_root, 0, 0, 10, 10, 0, 0, 0);
        XSync(m_display, False);
        ask_manager(probe, "_NET_REQUEST_FRAME_EXTENTS", {});
        bool answered = eventually(
            [&] {
                if (!longs(probe, "_NET_FRAME_EXTENTS").empty()) return true;
                if (ask == Ask::Repeated) ask_manager(probe, "_NET_REQUEST_FRAME_EXTENTS", {});
                return false;
            },
            "the manager's answer");
        XDestroyWindow(m_display, probe);
        XSync(m_display, False);
        return answered;
    }

    // The window's ancestor that is a child of the root: the manager's frame around it.
    Window frame_of(Window window) {
        Window current = window;
        while (true) {
            Window root_return = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_display, current, &root_return, &parent, &children, &count)) return current;
            if (children) XFree(children);
            if (parent == m_root || parent == 0) return current;
            current = parent;
        }
    }

    // Whether the window shows, somewhere, a pixel of this colour: what its page has drawn.
    bool shows_colour(Window window, unsigned long red, unsigned long green, unsigned long blue) {
        return test::window_shows_colour(m_display, window, red, green, blue, 8);
    }

    // How many rectangles make up the window's input region (0: it takes no input).
    int input_rectangles(Window window) {
        int count = -1;
        int ordering = 0;
        XRectangle* rectangles = XShapeGetRectangles(m_display, window, ShapeInput, &count, &ordering);
        if (rectangles) XFree(rectangles);
        return count;
    }

    void click(int x, int y) {
        XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
        XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
        XSync(m_display, False);
    }

private:
    std::optional<Window> find_below(Window parent, const std::string& title) {
        Window root_return = 0;
        Window parent_return = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, parent, &root_return, &parent_return, &children, &count)) return std::nullopt;
        std::vector<Window> list(children, children + count);
        if (children) XFree(children);
        for (Window child : list) {
            if (name(child) == title) return child;
        }
        for (Window child : list) {
            if (auto found = find_below(child, title)) return found;
        }
        return std::nullopt;
    }

    Display* m_display = nullptr;
    Window m_root = 0;
};

// The display of this test process: Xvfb, openbox and a dock along the top.
class DisplayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // As the program does first, before any thread of its own.
        set_process_environment();
        XSetErrorHandler(&test::ignore_x_error);
        // As in the program, whose X11 services start before its windows.
        install_x11_handlers();
        m_server = std::make_unique<test::BackgroundProgram>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-terminate", "-screen", "0",
                                     std::to_string(SCREEN_WIDTH) + "x" + std::to_string(SCREEN_HEIGHT) + "x24"},
            3);
        const std::string number = m_server->ready_line();
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        name = ":" + number;
        setenv("DISPLAY", name.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        client = std::make_unique<XClient>(name);
        ASSERT_NE(client->display(), nullptr);
        m_manager = std::make_unique<test::BackgroundProgram>(std::vector<std::string>{"openbox", "--sm-disable"}, 3);
        ASSERT_TRUE(client->manager_caught_up(XClient::Ask::Repeated));
        add_dock();
        ASSERT_TRUE(eventually(
            [&] {
                auto area = client->longs(client->root(), "_NET_WORKAREA");
                return area.size() >= 4 && area[1] == DOCK_HEIGHT;
            },
            "the dock's strut in the work area"));
    }

    // GTK keeps its connection to the display until the process ends, and ends the process
    // when the display goes first: so the server is left to end by itself (-terminate)
    // once the process, its last client, is gone. The GTK thread ends here, as at the
    // program's end, before the exit-time destructors of the libraries it uses.
    void TearDown() override {
        EXPECT_TRUE(GtkLoop::stop(test::EVENTUALLY_DEADLINE)) << "the GTK thread did not end";
        client.reset();
        m_manager.reset();
        if (m_server) m_server->leave_running();
    }

    std::string name;
    std::unique_ptr<XClient> client;

private:
    void add_dock() {
        Display* d = client->display();
        Window dock = XCreateSimpleWindow(d, client->root(), 0, 0, SCREEN_WIDTH, DOCK_HEIGHT, 0, 0, 0);
        long type = static_cast<long>(client->atom("_NET_WM_WINDOW_TYPE_DOCK"));
        XChangeProperty(d, dock, client->atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
        long strut[12] = {0, 0, DOCK_HEIGHT, 0, 0, 0, 0, 0, 0, SCREEN_WIDTH - 1, 0, 0};
        XChangeProperty(d, dock, client->atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(strut), 12);
        XMapWindow(d, dock);
        XSync(d, False);
    }

    std::unique_ptr<test::BackgroundProgram> m_server;
    std::unique_ptr<test::BackgroundProgram> m_manager;
};

DisplayEnvironment* g_display = nullptr;

const ::testing::Environment* const DISPLAY_ENVIRONMENT = [] {
    g_display = new DisplayEnvironment();
    return ::testing::AddGlobalTestEnvironment(g_display);
}();

// A page that calls the core as soon as it runs, then tells the core what came back; on a
// change of its hash it says so, or, for "#leave", tries to leave for another origin. The
// whole page is one link to another site.
constexpr std::string_view TEST_PAGE = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head>
<body style="margin:0;background:transparent">
<a href="https://example.invalid/more" style="display:block;width:100vw;height:100vh">more</a>
<script>
const core = window.__QUILLFEN__.core;
const instance = String(Math.random());
core.invoke('hello', {n: 41}).then((v) => core.invoke('got', {v, instance}));
window.addEventListener('hashchange', () => {
  if (location.hash === '#leave') { location.href = 'http://127.0.0.2:8088/elsewhere'; return; }
  core.invoke('got', {v: location.hash, instance});
});
</script>
</body></html>
)html";

// The web processes of this process's pages: WebKit starts them as its children.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state parent ..."; the name may hold blanks and parentheses.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (line.substr(open + 1, close - open - 1) == "WebKitWebProces" && parent == ::getpid()) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// A page that draws before its window is shown: it asks the core ("drawing", which the test
// holds) and has drawn once that is answered. It says when it is shown or hidden.
constexpr std::string_view DRAWN_PAGE = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head>
<body style="margin:0;background:#123456">
<script>
const core = window.__QUILLFEN__.core;
core.beforeShow(() => core.invoke('drawing', {visibility: document.visibilityState}));
document.addEventListener('visibilitychange', () => core.invoke('got', {v: document.visibilityState}));
</script>
</body></html>
)html";

// A page that hangs as it is to draw for a show: its handler never settles, and it asks the
// core nothing. It says when it is shown.
constexpr std::string_view HUNG_PAGE = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head>
<body style="margin:0;background:#654321">
<script>
const core = window.__QUILLFEN__.core;
core.beforeShow(() => new Promise(() => {}));
document.addEventListener('visibilitychange', () => core.invoke('got', {v: document.visibilityState}));
</script>
</body></html>
)html";

PageSource test_pages() {
    return [](std::string_view path) -> Result<PageResponse> {
        if (path == "/page.html") {
            return PageResponse{"/page.html", "text/html; charset=utf-8", std::string(TEST_PAGE), std::nullopt};
        }
        if (path == "/drawn.html") {
            return PageResponse{"/drawn.html", "text/html; charset=utf-8", std::string(DRAWN_PAGE), std::nullopt};
        }
        if (path == "/hung.html") {
            return PageResponse{"/hung.html", "text/html; charset=utf-8", std::string(HUNG_PAGE), std::nullopt};
        }
        return fail("no such page");
    };
}

// The attributes the HUD is made with.
WindowOptions hud_options(const std::string& title) {
    WindowOptions o;
    o.label = std::string(HUD_LABEL);
    o.page = "page.html";
    o.title = title;
    o.inner_size = HUD_SIZE;
    o.resizable = false;
    o.visible = false;
    o.transparent = true;
    o.decorations = false;
    o.always_on_top = true;
    o.focused = false;
    o.skip_taskbar = true;
    o.shadow = false;
    return o;
}

WindowOptions settings_options(const std::string& title) {
    WindowOptions o;
    o.label = "settings";
    o.page = "page.html#general";
    o.title = title;
    o.inner_size = {760, 460};
    o.min_inner_size = LogicalSize{680, 420};
    o.resizable = true;
    o.centered = true;
    return o;
}

WindowOptions signin_options(const std::string& title) {
    WindowOptions o;
    o.label = "signin";
    o.page = "page.html";
    o.title = title;
    o.inner_size = {400, 476};
    o.resizable = false;
    o.centered = true;
    return o;
}

class GtkWindowHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        x = g_display->client.get();
        auto started_pages = PageHost::start(fake.main_loop, test_pages());
        ASSERT_TRUE(started_pages.has_value()) << started_pages.error();
        pages = std::move(*started_pages);
        ASSERT_NO_FATAL_FAILURE(start_host(host_config()));
    }

    // The host's log goes to log_lines; a show waits for its page for as long as a test waits.
    GtkWindowHostConfig host_config() {
        GtkWindowHostConfig config;
        // A question waits behind the work posted before it: the first window of a process
        // starts the web engine, which takes longer than the production limit on a busy
        // machine under a sanitizer.
        config.answer_limit = test::EVENTUALLY_DEADLINE;
        config.draw_wait = 2 * test::EVENTUALLY_DEADLINE;
        config.load_wait = 2 * test::EVENTUALLY_DEADLINE;
        config.log = [this](std::string_view line) {
            auto lines = log_lines.lock();
            lines->emplace_back(line);
            log_lines.notify_all();
        };
        return config;
    }

    // A host of `config` on the test's pages, in place of the one before.
    void start_host(const GtkWindowHostConfig& config) {
        host.reset();
        auto started = GtkWindowHost::start(fake.main_loop, *pages, opener, config);
        ASSERT_TRUE(started.has_value()) << started.error();
        host = std::move(*started);
        host->set_invoke_handler([this](InvokeRequest request) {
            if (request.command == "hello") {
                request.responder->resolve(Json{{"n", request.args.value("n", 0) + 1}});
                return true;
            }
            if (request.command == "got") {
                {
                    auto got = calls.lock();
                    got->push_back(Json{{"label", request.window_label}, {"args", request.args}});
                }
                request.responder->resolve(nullptr);
                return true;
            }
            if (request.command == "drawing") {
                auto requests = drawing.lock();
                requests->push_back(std::move(request));
                drawing.notify_all();
                return true;
            }
            return false;
        });
    }

    // The page's next "drawing" call, held until the test answers it.
    std::optional<InvokeRequest> next_drawing() {
        auto held = drawing.lock();
        if (!held.wait_for(test::EVENTUALLY_DEADLINE, [](const auto& d) { return !d.empty(); })) return std::nullopt;
        InvokeRequest request = std::move(held->front());
        held->erase(held->begin());
        return request;
    }

    // Once this returns, the GTK thread has done everything asked of it before.
    void gtk_caught_up() { (void)host->scale_factor(HUD_LABEL); }

    // What the page in `label` reported with "got", in order.
    std::vector<Json> reports(const std::string& label) {
        std::vector<Json> out;
        auto held = calls.lock();
        for (const Json& call : *held) {
            if (call["label"] == label) out.push_back(call["args"]);
        }
        return out;
    }

    // Waits for the page of `label` to have reported `count` times; gives the reports.
    std::vector<Json> wait_reports(const std::string& label, std::size_t count) {
        EXPECT_TRUE(eventually([&] { return reports(label).size() >= count; }, "the page's report"));
        return reports(label);
    }

    Window wait_window(const std::string& title) {
        std::optional<Window> found;
        EXPECT_TRUE(eventually([&] { return (found = x->find(title)).has_value(); }, "the window " + title));
        return found.value_or(0);
    }

    bool logged(const std::string& line) {
        auto lines = log_lines.lock();
        return std::find(lines->begin(), lines->end(), line) != lines->end();
    }

    // A plain window of the test's, over the whole screen, with the focus.
    Window focused_client_window() {
        Display* d = x->display();
        Window w = XCreateSimpleWindow(d, x->root(), 0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, 0, 0, 0xffffff);
        XStoreName(d, w, "the test's window");
        XSelectInput(d, w, ButtonPressMask | KeyPressMask);
        XMapWindow(d, w);
        XSync(d, False);
        EXPECT_TRUE(eventually([&] { return x->viewable(w); }, "the test's window on screen"));
        x->ask_manager(w, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
        EXPECT_TRUE(eventually([&] { return x->active() == w && x->input_focus() == w; }, "the focus"));
        return w;
    }

    // Whether Ctrl+V has reached the window since the last look.
    bool ctrl_v_on(Window w) {
        XEvent event;
        bool seen = false;
        while (XCheckTypedWindowEvent(x->display(), w, KeyPress, &event)) {
            if ((event.xkey.state & ControlMask) && XLookupKeysym(&event.xkey, 0) == XK_v) seen = true;
        }
        return seen;
    }

    // The clipboard's text as the window's application reads it on Ctrl+V.
    std::optional<std::string> clipboard_text(Window w) {
        Display* d = x->display();
        const Atom into = x->atom("QF_PASTED");
        XConvertSelection(d, x->atom("CLIPBOARD"), x->atom("UTF8_STRING"), into, w, CurrentTime);
        XFlush(d);
        XEvent event{};
        if (!eventually([&] { return XCheckTypedWindowEvent(d, w, SelectionNotify, &event) == True; },
                        "the clipboard's answer")) {
            return std::nullopt;
        }
        if (event.xselection.property == None) return std::nullopt;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::optional<std::string> text;
        if (XGetWindowProperty(d, w, into, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            text = std::string(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return text;
    }

    bool button_pressed_on(Window w) {
        XEvent event;
        return XCheckTypedWindowEvent(x->display(), w, ButtonPress, &event) == True;
    }

    XClient* x = nullptr;
    test::ScopedAppData app_data;
    test::FakeApp fake;
    RecordingUrlOpener opener;
    Guarded<std::vector<Json>> calls;
    Guarded<std::vector<InvokeRequest>> drawing;
    Guarded<std::vector<std::string>> log_lines;
    std::unique_ptr<PageHost> pages;
    std::unique_ptr<GtkWindowHost> host;
};

TEST_F(GtkWindowHostTest, PageInAWindowCallsTheCoreAndGetsItsReply) {
    WindowOptions options = signin_options("qf-page");
    ASSERT_TRUE(host->create_window(options).has_value());
    EXPECT_TRUE(host->window_exists("signin"));
    auto got = wait_reports("signin", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["v"], (Json{{"n", 42}}));

    // The core reaches the page too: a new location hash is seen by the same page.
    ASSERT_TRUE(host->set_location_hash("signin", "hotkey").has_value());
    got = wait_reports("signin", 2);
    EXPECT_EQ(got[1]["v"], "#hotkey");
    EXPECT_EQ(got[1]["instance"], got[0]["instance"]);
}

TEST_F(GtkWindowHostTest, NavigationAwayIsRefusedAndAClickedLinkGoesToTheOpener) {
    ASSERT_TRUE(host->create_window(signin_options("qf-links")).has_value());
    const Window window = wait_window("qf-links");
    auto got = wait_reports("signin", 1);

    // A page script that heads for another origin stays where it is.
    ASSERT_TRUE(host->set_location_hash("signin", "leave").has_value());
    ASSERT_TRUE(eventually([&] { return logged("window signin: a navigation away from the pages was refused"); },
                           "the refusal"));
    ASSERT_TRUE(host->set_location_hash("signin", "still-here").has_value());
    got = wait_reports("signin", 2);
    EXPECT_EQ(got[1]["v"], "#still-here");
    EXPECT_EQ(got[1]["instance"], got[0]["instance"]);

    // A link the user clicks opens in the browser, not in the window.
    ASSERT_TRUE(eventually([&] { return x->viewable(window); }, "the window on screen"));
    const Rect r = x->geometry(window);
    x->click(r.x + r.width / 2, r.y + r.height / 2);
    ASSERT_TRUE(eventually([&] { return !opener.opened().empty(); }, "the link at the opener"));
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://example.invalid/more"});
    ASSERT_TRUE(host->set_location_hash("signin", "after-click").has_value());
    got = wait_reports("signin", 3);
    EXPECT_EQ(got[2]["instance"], got[0]["instance"]);
}

// The HUD as the setup step makes it and the round shows it: above everything, out of the
// task bar, without a frame, placed in the middle of the work area under the pointer, and
// never taking the focus from the window the text is pasted into; clicks go through it.
TEST_F(GtkWindowHostTest, HudTakesNoFocusLetsClicksThroughAndSitsInTheWorkArea) {
    const Window client = focused_client_window();
    ASSERT_TRUE(host->create_window(hud_options("qf-hud")).has_value());
    ASSERT_TRUE(host->set_non_activating(HUD_LABEL).has_value());
    ASSERT_TRUE(host->set_ignore_cursor_events(HUD_LABEL, true).has_value());
    const Window hud = wait_window("qf-hud");
    EXPECT_FALSE(x->viewable(hud));

    XWarpPointer(x->display(), None, x->root(), 0, 0, 0, 0, 300, 500);
    XSync(x->display(), False);
    App app{fake.main_loop, fake.runtime, *host,           opener,     fake.tray,   fake.hotkeys,
            fake.round_state, fake.microphone, fake.speaker, fake.credentials, fake.api, fake.loopback,
            fake.account_effects, fake.paster};
    hud_show(app);
    ASSERT_TRUE(eventually([&] { return x->viewable(hud); }, "the HUD on screen"));
    ASSERT_TRUE(x->manager_caught_up());

    EXPECT_EQ(x->active(), client);
    EXPECT_EQ(x->input_focus(), client);
    // Centred in the work area below the dock: ((1600 - 480) / 2, 40 + (860 - 148) / 2).
    EXPECT_TRUE(eventually([&] { return x->geometry(hud) == Rect{560, 396, 480, 148}; }, "the HUD's place"))
        << x->geometry(hud);
    EXPECT_TRUE(x->has_atom(hud, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NOTIFICATION"));
    EXPECT_TRUE(x->has_atom(hud, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(x->has_atom(hud, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_TRUE(x->has_atom(hud, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_PAGER"));
    EXPECT_EQ(x->longs(hud, "_NET_FRAME_EXTENTS"), (std::vector<long>{0, 0, 0, 0}));
    EXPECT_EQ(x->depth(hud), 32);  // transparent where the page paints nothing
    XWMHints* hints = XGetWMHints(x->display(), hud);
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_FALSE(hints->input);
    XFree(hints);
    EXPECT_EQ(x->input_rectangles(hud), 0);
    // The window manager's frame around it takes no input either.
    EXPECT_TRUE(eventually([&] { return x->input_rectangles(x->frame_of(hud)) == 0; }, "the frame's input region"));

    // A click on the HUD lands on the window below it, which keeps the focus.
    while (button_pressed_on(client)) {
    }
    x->click(560 + 240, 396 + 74);
    EXPECT_TRUE(eventually([&] { return button_pressed_on(client); }, "the click below the HUD"));
    ASSERT_TRUE(x->manager_caught_up());
    EXPECT_EQ(x->input_focus(), client);

    // Hidden and shown again: still no focus taken.
    hud_hide(app);
    ASSERT_TRUE(eventually([&] { return !x->viewable(hud); }, "the HUD hidden"));
    hud_show(app);
    ASSERT_TRUE(eventually([&] { return x->viewable(hud); }, "the HUD shown again"));
    ASSERT_TRUE(x->manager_caught_up());
    EXPECT_EQ(x->input_focus(), client);
    // The manager frames it anew on every show; the new frame lets clicks through too.
    EXPECT_TRUE(eventually([&] { return x->input_rectangles(x->frame_of(hud)) == 0; }, "the new frame's region"));
    while (button_pressed_on(client)) {
    }
    x->click(560 + 240, 396 + 74);
    EXPECT_TRUE(eventually([&] { return button_pressed_on(client); }, "the click below the shown HUD"));
}

// A window that shows once its page has drawn stays off screen while the page draws, hidden
// as far as the page knows; a hide before the page is done calls the show off.
TEST_F(GtkWindowHostTest, AWindowShownWhenDrawnWaitsForItsPage) {
    WindowOptions options = hud_options("qf-drawn");
    options.page = "drawn.html";
    options.show_when_drawn = true;
    ASSERT_TRUE(host->create_window(options).has_value());
    const Window window = wait_window("qf-drawn");
    std::atomic<int> shown_calls{0};
    const auto count_shown = [&] { ++shown_calls; };

    ASSERT_TRUE(host->show(HUD_LABEL).has_value());
    auto first = next_drawing();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->args["visibility"], "hidden");
    host->when_shown(HUD_LABEL, count_shown);
    gtk_caught_up();
    ASSERT_TRUE(x->manager_caught_up());
    EXPECT_FALSE(x->viewable(window));
    EXPECT_EQ(shown_calls.load(), 0);

    first->responder->resolve(nullptr);
    EXPECT_TRUE(eventually([&] { return x->viewable(window); }, "the window on screen once drawn"));
    EXPECT_TRUE(eventually([&] { return shown_calls.load() == 1; }, "the wait for the show to end"));
    EXPECT_EQ(wait_reports(std::string(HUD_LABEL), 1).at(0)["v"], "visible");
    // On screen: nothing more to wait for.
    host->when_shown(HUD_LABEL, count_shown);
    EXPECT_TRUE(eventually([&] { return shown_calls.load() == 2; }, "no wait on screen"));

    ASSERT_TRUE(host->hide(HUD_LABEL).has_value());
    EXPECT_TRUE(eventually([&] { return !x->viewable(window); }, "the window hidden"));
    EXPECT_EQ(wait_reports(std::string(HUD_LABEL), 2).at(1)["v"], "hidden");

    // Hidden again before the page has drawn: the wait ends, and the late answer shows nothing.
    ASSERT_TRUE(host->show(HUD_LABEL).has_value());
    auto second = next_drawing();
    ASSERT_TRUE(second.has_value());
    host->when_shown(HUD_LABEL, count_shown);
    ASSERT_TRUE(host->hide(HUD_LABEL).has_value());
    EXPECT_TRUE(eventually([&] { return shown_calls.load() == 3; }, "the wait to end with the hide"));
    second->responder->resolve(nullptr);
    // The next show asks the page again: the window was still off screen (one on screen
    // would not ask), and it stays off until the page is done.
    ASSERT_TRUE(host->show(HUD_LABEL).has_value());
    auto third = next_drawing();
    ASSERT_TRUE(third.has_value());
    ASSERT_TRUE(x->manager_caught_up());
    EXPECT_FALSE(x->viewable(window));
    third->responder->resolve(nullptr);
    EXPECT_TRUE(eventually([&] { return x->viewable(window); }, "the window on screen once drawn again"));
}

// The pages' web process ends (a crash, the out-of-memory killer): each page in it is loaded
// again, and the next show puts the HUD on screen with its page drawn. An open sign-in
// window's page is loaded again too.
TEST_F(GtkWindowHostTest, PagesWhoseProcessEndedAreLoadedAgainAndTheHudShowsDrawn) {
    ASSERT_TRUE(host->create_window(signin_options("qf-ended-signin")).has_value());
    const auto signin_before = wait_reports("signin", 1);
    WindowOptions options = hud_options("qf-ended-hud");
    options.page = "drawn.html";
    options.show_when_drawn = true;
    ASSERT_TRUE(host->create_window(options).has_value());
    const Window hud = wait_window("qf-ended-hud");
    ASSERT_TRUE(host->show(HUD_LABEL).has_value());
    auto first = next_drawing();
    ASSERT_TRUE(first.has_value());
    first->responder->resolve(nullptr);
    ASSERT_TRUE(eventually([&] { return x->shows_colour(hud, 0x12, 0x34, 0x56); }, "the HUD drawn on screen"));
    ASSERT_TRUE(host->hide(HUD_LABEL).has_value());
    ASSERT_TRUE(eventually([&] { return !x->viewable(hud); }, "the HUD hidden"));

    const std::vector<pid_t> processes = web_processes();
    ASSERT_EQ(processes.size(), 1u) << "the pages share one web process";
    ASSERT_EQ(::kill(processes[0], SIGKILL), 0);
    EXPECT_TRUE(eventually(
        [&] {
            auto lines = log_lines.lock();
            return std::any_of(lines->begin(), lines->end(), [](const std::string& line) {
                return line.starts_with("window hud: its page's process ended: ");
            });
        },
        "the HUD's page ended"));
    const auto signin_after = wait_reports("signin", 2);
    ASSERT_EQ(signin_after.size(), 2u);
    EXPECT_NE(signin_after[1]["instance"], signin_before[0]["instance"]) << "the sign-in page loaded again";

    ASSERT_TRUE(host->show(HUD_LABEL).has_value());
    auto again = next_drawing();
    ASSERT_TRUE(again.has_value()) << "the HUD's page loaded again asked nothing for the show";
    EXPECT_EQ(again->args["visibility"], "hidden");
    gtk_caught_up();
    ASSERT_TRUE(x->manager_caught_up());
    EXPECT_FALSE(x->viewable(hud)) << "on screen before its page drew";
    again->responder->resolve(nullptr);
    EXPECT_TRUE(eventually([&] { return x->shows_colour(hud, 0x12, 0x34, 0x56); }, "the HUD on screen, drawn"));
}

// A page that hangs as it is to draw for a show keeps its window off screen only for a
// bounded time: then the window is shown as it is, and what waits for the show (the HUD's
// reset, say) goes on.
TEST_F(GtkWindowHostTest, AShowWhosePageHangsGoesOnScreenAfterItsBound) {
    GtkWindowHostConfig config = host_config();
    config.draw_wait = 200ms;
    ASSERT_NO_FATAL_FAILURE(start_host(config));
    WindowOptions options = hud_options("qf-hung");
    options.page = "hung.html";
    options.show_when_drawn = true;
    ASSERT_TRUE(host->create_window(options).has_value());
    const Window window = wait_window("qf-hung");
    std::atomic<bool> shown{false};

    ASSERT_TRUE(host->show(HUD_LABEL).has_value());
    host->when_shown(HUD_LABEL, [&] { shown = true; });
    EXPECT_TRUE(eventually([&] { return x->shows_colour(window, 0x65, 0x43, 0x21); }, "the window on screen"));
    EXPECT_TRUE(eventually([&] { return shown.load(); }, "the wait for the show to end"));
    EXPECT_TRUE(logged("window hud: its page did not draw in time; it is shown as it is"));
    EXPECT_EQ(wait_reports(std::string(HUD_LABEL), 1).at(0)["v"], "visible");
    ASSERT_TRUE(host->hide(HUD_LABEL).has_value());
    EXPECT_TRUE(eventually([&] { return !x->viewable(window); }, "the window hidden"));
}

// The HUD shown during a round leaves the focus where the text goes: the paste (which hides
// the HUD first) lands in the test's window through the display's clipboard and keys.
TEST_F(GtkWindowHostTest, WithTheHudShownThePasteLandsInTheFocusedWindow) {
    const Window client = focused_client_window();
    ASSERT_TRUE(host->create_window(hud_options("qf-hud-paste")).has_value());
    ASSERT_TRUE(host->set_non_activating(HUD_LABEL).has_value());
    ASSERT_TRUE(host->set_ignore_cursor_events(HUD_LABEL, true).has_value());
    App app{fake.main_loop, fake.runtime, *host,           opener,     fake.tray,   fake.hotkeys,
            fake.round_state, fake.microphone, fake.speaker, fake.credentials, fake.api, fake.loopback,
            fake.account_effects, fake.paster};
    hud_show(app);
    const Window hud = wait_window("qf-hud-paste");
    ASSERT_TRUE(eventually([&] { return x->viewable(hud); }, "the HUD on screen"));
    ASSERT_TRUE(x->manager_caught_up());
    ASSERT_EQ(x->input_focus(), client);

    X11Clipboard clipboard;
    X11Keyboard keyboard;
    X11ForegroundWindow foreground;
    NoInputMethod input_method;
    ASSERT_TRUE(clipboard.start().has_value());
    ASSERT_TRUE(keyboard.start().has_value());
    ASSERT_TRUE(foreground.start().has_value());
    Paster paster({clipboard, keyboard, foreground, input_method}, test::fast_paste_config());
    (void)ctrl_v_on(client);
    auto pasted = paster.inject_text([&] { hud_hide(app); }, CommitIme::Yes, "dictated while the HUD showed");
    ASSERT_TRUE(pasted.has_value()) << pasted.error().cause;
    EXPECT_TRUE(eventually([&] { return ctrl_v_on(client); }, "Ctrl+V in the test's window"));
    EXPECT_EQ(clipboard_text(client), "dictated while the HUD showed");
    EXPECT_TRUE(eventually([&] { return !x->viewable(hud); }, "the HUD hidden for the paste"));
    EXPECT_EQ(x->input_focus(), client);
}

// A window made to be focused does take the focus from the test's window: the window
// manager gives it on map, so the HUD test above can tell the difference.
TEST_F(GtkWindowHostTest, SettingsWindowHasItsSizesIsCentredFocusedMovedAndRestored) {
    const Window client = focused_client_window();
    ASSERT_TRUE(host->create_window(settings_options("qf-settings")).has_value());
    const Window settings = wait_window("qf-settings");
    ASSERT_TRUE(eventually([&] { return x->active() == settings; }, "the settings window focused"));

    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x->display(), settings, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 680);
    EXPECT_EQ(hints.min_height, 420);
    EXPECT_FALSE((hints.flags & PMaxSize) && hints.max_width == 760);
    EXPECT_TRUE(x->has_atom(settings, "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_RESIZE"));
    EXPECT_FALSE(x->has_atom(settings, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
    // Inside the window manager's frame, the page's area is centred in the work area.
    const auto frame = x->longs(settings, "_NET_FRAME_EXTENTS");
    ASSERT_EQ(frame.size(), 4u);
    EXPECT_GT(frame[2], 0);  // a title bar
    Rect r = x->geometry(settings);
    EXPECT_EQ(r.width, 760);
    EXPECT_EQ(r.height, 460);
    const int left = r.x - 0;
    const int right = SCREEN_WIDTH - (r.x + r.width);
    const int top = r.y - DOCK_HEIGHT;
    const int bottom = SCREEN_HEIGHT - (r.y + r.height);
    // The frame's corner goes where the page's area would be centred, so each side may be
    // off by the frame.
    EXPECT_LE(std::abs(left - right), 2 * (frame[0] + frame[1])) << r;
    EXPECT_LE(std::abs(top - bottom), 2 * (frame[2] + frame[3])) << r;

    // Moved: the frame's corner goes where it is asked to.
    ASSERT_TRUE(host->set_position("settings", {100, 120}).has_value());
    EXPECT_TRUE(eventually(
        [&] {
            Rect now = x->geometry(settings);
            return now.x - frame[0] == 100 && now.y - frame[2] == 120;
        },
        "the window moved"))
        << x->geometry(settings);

    // Back to the front with the focus, and out of its minimized state.
    x->ask_manager(client, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
    ASSERT_TRUE(eventually([&] { return x->active() == client; }, "the focus back at the test's window"));
    ASSERT_TRUE(host->focus("settings").has_value());
    EXPECT_TRUE(eventually([&] { return x->active() == settings; }, "the settings window focused again"));

    x->ask_manager(settings, "WM_CHANGE_STATE", {IconicState});
    ASSERT_TRUE(eventually([&] { return !x->viewable(settings); }, "the window minimized"));
    ASSERT_TRUE(host->unminimize("settings").has_value());
    EXPECT_TRUE(eventually([&] { return x->viewable(settings); }, "the window restored"));

    // Outer size: the page's area and the frame, in physical pixels.
    auto outer = host->outer_size("settings");
    ASSERT_TRUE(outer.has_value()) << outer.error();
    EXPECT_EQ(outer->width, static_cast<std::uint32_t>(760 + frame[0] + frame[1]));
    EXPECT_EQ(outer->height, static_cast<std::uint32_t>(460 + frame[2] + frame[3]));
    EXPECT_EQ(host->scale_factor("settings").value_or(0), 1.0);
}

TEST_F(GtkWindowHostTest, SignInWindowIsNotResizableAndTakesTheHeightItIsGiven) {
    ASSERT_TRUE(host->create_window(signin_options("qf-signin")).has_value());
    const Window signin = wait_window("qf-signin");
    ASSERT_TRUE(eventually([&] { return x->viewable(signin); }, "the sign-in window on screen"));
    auto fixed = [&](int width, int height) {
        XSizeHints hints{};
        long supplied = 0;
        if (!XGetWMNormalHints(x->display(), signin, &hints, &supplied)) return false;
        return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == width &&
               hints.max_width == width && hints.min_height == height && hints.max_height == height;
    };
    EXPECT_TRUE(fixed(400, 476));
    EXPECT_EQ(x->geometry(signin).width, 400);
    EXPECT_EQ(x->geometry(signin).height, 476);

    ASSERT_TRUE(host->set_inner_size("signin", {400, 300}).has_value());
    EXPECT_TRUE(eventually(
        [&] {
            Rect r = x->geometry(signin);
            return r.width == 400 && r.height == 300 && fixed(400, 300);
        },
        "the new height"))
        << x->geometry(signin) << (fixed(400, 300) ? ", hints at 400x300" : ", hints not at 400x300");
}

TEST_F(GtkWindowHostTest, ClosedWindowsGoWithTheirTokensWhoeverClosesThem) {
    // By the core.
    ASSERT_TRUE(host->create_window(signin_options("qf-closed")).has_value());
    (void)wait_window("qf-closed");
    ASSERT_TRUE(host->close("signin").has_value());
    EXPECT_FALSE(host->window_exists("signin"));
    EXPECT_FALSE(pages->page_address("signin").has_value());
    EXPECT_TRUE(eventually([&] { return !x->find("qf-closed"); }, "the window gone"));
    EXPECT_EQ(host->show("signin").error(), "window not found");

    // By the user, through the window manager.
    ASSERT_TRUE(host->create_window(settings_options("qf-user-closed")).has_value());
    const Window settings = wait_window("qf-user-closed");
    ASSERT_TRUE(eventually([&] { return x->viewable(settings); }, "the window on screen"));
    x->ask_manager(settings, "_NET_CLOSE_WINDOW", {CurrentTime, 2});
    EXPECT_TRUE(eventually([&] { return !host->window_exists("settings"); }, "the window closed"));
    EXPECT_FALSE(pages->page_address("settings").has_value());
    EXPECT_TRUE(eventually([&] { return !x->find("qf-user-closed"); }, "the window gone"));

    // The label is free for the next window.
    ASSERT_TRUE(host->create_window(settings_options("qf-again")).has_value());
    EXPECT_EQ(wait_reports("settings", 1).size(), 1u);
}

TEST_F(GtkWindowHostTest, MonitorsAndCursorAreTheDisplays) {
    auto primary = host->primary_monitor();
    ASSERT_TRUE(primary.has_value());
    EXPECT_EQ(primary->bounds, (PhysicalRect{0, 0, SCREEN_WIDTH, SCREEN_HEIGHT}));
    EXPECT_EQ(primary->work_area, (PhysicalRect{0, DOCK_HEIGHT, SCREEN_WIDTH, SCREEN_HEIGHT - DOCK_HEIGHT}));
    EXPECT_EQ(primary->scale_factor, 1.0);
    EXPECT_EQ(host->monitor_from_point(1599, 899), primary);
    EXPECT_EQ(host->monitor_from_point(1600, 10), std::nullopt);
    EXPECT_EQ(host->monitor_from_point(-1, 10), std::nullopt);

    XWarpPointer(x->display(), None, x->root(), 0, 0, 0, 0, 1234, 567);
    XSync(x->display(), False);
    auto cursor = host->cursor_position();
    ASSERT_TRUE(cursor.has_value()) << cursor.error();
    EXPECT_EQ(cursor->x, 1234);
    EXPECT_EQ(cursor->y, 567);

    ASSERT_TRUE(host->create_window(hud_options("qf-monitor")).has_value());
    auto current = host->current_monitor(HUD_LABEL);
    ASSERT_TRUE(current.has_value()) << current.error();
    EXPECT_EQ(*current, primary);
    EXPECT_FALSE(host->current_monitor("nothing").has_value());
}

// Nothing of GTK's draws with GL: with the HUD on screen the process has loaded no GLX driver
// of the display's (vendor libraries named libGLX_<vendor>), which would stay mapped for as
// long as the program runs.
TEST_F(GtkWindowHostTest, TheShownHudLoadsNoGlDriverOfTheDisplay) {
    ASSERT_TRUE(host->create_window(hud_options("qf-no-gl")).has_value());
    const Window hud = wait_window("qf-no-gl");
    ASSERT_TRUE(host->show(HUD_LABEL).has_value());
    ASSERT_TRUE(eventually([&] { return x->viewable(hud); }, "the HUD on screen"));
    (void)wait_reports(std::string(HUD_LABEL), 1);

    std::ifstream maps("/proc/self/maps");
    ASSERT_TRUE(maps.is_open());
    std::string line;
    while (std::getline(maps, line)) EXPECT_EQ(line.find("/libGLX_"), std::string::npos) << line;
}

// GTK takes Xlib's process-wide error handlers when it opens its display; the X11 services
// (talk key, clipboard, keys) still learn of their own connection's errors once it runs.
TEST_F(GtkWindowHostTest, AServicesConnectionStillHearsOfItsErrorsWhileGtkRuns) {
    ASSERT_TRUE(host->create_window(signin_options("qf-errors")).has_value());
    (void)wait_window("qf-errors");
    auto connection = X11Connection::open(g_display->name);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    XMapWindow((*connection)->display(), 0x1fffffff);  // no such window
    auto synced = (*connection)->sync("mapping");
    ASSERT_FALSE(synced.has_value());
    EXPECT_NE(synced.error().find("mapping"), std::string::npos) << synced.error();
    EXPECT_TRUE((*connection)->sync("nothing").has_value());
}

}  // namespace
}  // namespace qf
