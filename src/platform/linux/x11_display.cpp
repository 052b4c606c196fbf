#include "platform/linux/x11_display.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/system.hpp"

// Xlib last: its macros (Status, None, True, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // XESetError: a display's own error hook
#undef Status

namespace qf {

namespace {

// The sinks of the connections opened here. A leaf lock: taken inside Xlib's handlers
// (which run under the display's own lock) and never held across an Xlib call.
std::mutex g_sinks_mutex;
std::vector<X11ErrorSink*> g_sinks;

// Whatever handled errors before, for the displays that are not the services'. Written
// again when a library (GTK) replaced the handlers, so read and written atomically.
std::atomic<XErrorHandler> g_previous_error_handler{nullptr};
std::atomic<XIOErrorHandler> g_previous_io_error_handler{nullptr};

X11ErrorSink* sink_of(Display* display) {
    std::lock_guard lock(g_sinks_mutex);
    auto it = std::find_if(g_sinks.begin(), g_sinks.end(), [&](X11ErrorSink* s) { return s->display == display; });
    return it == g_sinks.end() ? nullptr : *it;
}

int on_x_error(Display* display, XErrorEvent* event) {
    if (X11ErrorSink* sink = sink_of(display)) {
        sink->errors.push_back(event->error_code);
        return 0;
    }
    XErrorHandler previous = g_previous_error_handler.load();
    return previous ? previous(display, event) : 0;
}

// Xlib's own handler ends the process when a connection breaks; for a service's display the
// loss is noted instead (the exit handler below keeps Xlib from exiting) and the service
// stops serving.
int on_x_io_error(Display* display) {
    if (X11ErrorSink* sink = sink_of(display)) {
        sink->lost = true;
        return 0;
    }
    XIOErrorHandler previous = g_previous_io_error_handler.load();
    return previous ? previous(display) : 0;
}

// Called by Xlib for every error on a service's display before any process-wide handler:
// another library (GTK, while it traps its own errors) may hold that handler at any moment,
// and would swallow the error.
int on_display_error(Display* display, xError* error, XExtCodes*, int* result) {
    X11ErrorSink* sink = sink_of(display);
    if (!sink) return 0;  // let the process-wide handler have it
    sink->errors.push_back(error->errorCode);
    *result = 0;
    return 1;
}

void on_x_io_error_exit(Display*, void* sink) { static_cast<X11ErrorSink*>(sink)->lost = true; }

}  // namespace

DisplayEnvironment current_display_environment() { return {env_var("DISPLAY"), env_var("WAYLAND_DISPLAY")}; }

Result<std::string> x11_display_name(const DisplayEnvironment& environment) {
    if (environment.display && !environment.display->empty()) return *environment.display;
    if (environment.wayland_display && !environment.wayland_display->empty()) {
        return fail("a Wayland session without an X display");
    }
    return fail("no X display (DISPLAY is not set)");
}

void install_x11_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Xlib is reached from more than one thread of the process (each service's own, the
        // callers of the clipboard and the keys, a test's client), each with its own display.
        XInitThreads();
        g_previous_error_handler = XSetErrorHandler(&on_x_error);
        g_previous_io_error_handler = XSetIOErrorHandler(&on_x_io_error);
    });
}

void reclaim_x11_handlers() {
    install_x11_handlers();
    if (XErrorHandler current = XSetErrorHandler(&on_x_error); current != &on_x_error) {
        g_previous_error_handler.store(current);
    }
    if (XIOErrorHandler current = XSetIOErrorHandler(&on_x_io_error); current != &on_x_io_error) {
        g_previous_io_error_handler.store(current);
    }
}

void watch_x11_errors(X11ErrorSink& sink) {
    {
        std::lock_guard lock(g_sinks_mutex);
        // A connection closed but not yet forgotten may have left its sink under the same
        // address, which Xlib has just given this display: that sink is done.
        std::erase_if(g_sinks, [&](const X11ErrorSink* s) { return s->display == sink.display; });
        g_sinks.push_back(&sink);
    }
    XSetIOErrorExitHandler(sink.display, &on_x_io_error_exit, &sink);
    if (XExtCodes* codes = XAddExtension(sink.display)) XESetError(sink.display, codes->extension, &on_display_error);
}

void forget_x11_errors(const X11ErrorSink& sink) {
    std::lock_guard lock(g_sinks_mutex);
    std::erase(g_sinks, &sink);
}

std::string x11_error_text(Display* display, unsigned char code) {
    char text[128] = {};
    XGetErrorText(display, code, text, sizeof text - 1);
    return text;
}

Result<std::unique_ptr<X11Connection>> X11Connection::open(const std::string& name) {
    install_x11_handlers();
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return fail("cannot open the X display \"" + name + "\"");
    std::unique_ptr<X11Connection> connection(new X11Connection());
    connection->m_sink.display = display;
    watch_x11_errors(connection->m_sink);
    return connection;
}

X11Connection::~X11Connection() {
    // Closed while still watched: a connection that broke must not end the process here.
    XCloseDisplay(m_sink.display);
    forget_x11_errors(m_sink);
}

Status X11Connection::sync(std::string_view what, X11Events events) {
    if (!m_sink.lost) XSync(m_sink.display, events == X11Events::Discard ? True : False);
    if (m_sink.lost) return fail("the X display connection was lost");
    if (m_sink.errors.empty()) return {};
    const unsigned char code = m_sink.errors.front();
    m_sink.errors.clear();
    return fail(std::string(what) + ": " + x11_error_text(m_sink.display, code));
}

}  // namespace qf
