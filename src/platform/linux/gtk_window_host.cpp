#include "platform/linux/gtk_window_host.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's, which would hide the program's own Status.
#undef Status

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/text.hpp"
#include "platform/linux/allocator.hpp"
#include "platform/main_loop.hpp"

namespace qf {

namespace {

struct Frame;

// Memory-pressure limits of the web and network processes, in MiB of their own memory and
// fractions of it: well above what the pages take when idle. The poll is WebKit's default.
constexpr unsigned WEB_MEMORY_LIMIT_MIB = 128;
constexpr double WEB_MEMORY_CONSERVATIVE = 0.5;
constexpr double WEB_MEMORY_STRICT = 0.75;
constexpr double WEB_MEMORY_POLL_SECONDS = 30;

std::int32_t clamp_to_int(double value) {
    if (std::isnan(value)) return 0;
    value = std::round(value);
    constexpr double LOW = std::numeric_limits<std::int32_t>::min();
    constexpr double HIGH = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(value, LOW, HIGH));
}

// A logical length in whole pixels, at least 1 (GTK takes no empty window).
int whole_pixels(double logical) { return std::max(1, clamp_to_int(logical)); }

PhysicalRect physical(const GdkRectangle& r, int scale) {
    return {r.x * scale, r.y * scale, static_cast<std::uint32_t>(std::max(0, r.width * scale)),
            static_cast<std::uint32_t>(std::max(0, r.height * scale))};
}

bool contains(const PhysicalRect& r, std::int64_t x, std::int64_t y) {
    return x >= r.x && y >= r.y && x < r.x + static_cast<std::int64_t>(r.width) &&
           y < r.y + static_cast<std::int64_t>(r.height);
}

// ---- the display, on the GTK thread ------------------------------------------------------

GdkMonitor* primary_gdk_monitor(GdkDisplay* display) {
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
    // A display without a primary output (Xvfb, a single-head X server): the first.
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

Monitor describe_monitor(GdkMonitor* monitor) {
    GdkRectangle geometry;
    GdkRectangle work_area;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work_area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    const char* model = gdk_monitor_get_model(monitor);
    Monitor out;
    out.name = model && *model ? utf8_lossy(model) : "monitor";
    out.bounds = physical(geometry, scale);
    out.work_area = physical(work_area, scale);
    out.scale_factor = scale;
    return out;
}

std::optional<Monitor> gdk_monitor_at(std::int64_t x, std::int64_t y) {
    GdkDisplay* display = gdk_display_get_default();
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        Monitor monitor = describe_monitor(gdk_display_get_monitor(display, i));
        if (contains(monitor.bounds, x, y)) return monitor;
    }
    return std::nullopt;
}

std::optional<Monitor> gdk_primary() {
    GdkMonitor* primary = primary_gdk_monitor(gdk_display_get_default());
    if (!primary) return std::nullopt;
    return describe_monitor(primary);
}

std::optional<CursorPosition> gdk_cursor() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // GDK gives logical pixels; every monitor of an X display has the one scale.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
    return CursorPosition{static_cast<double>(x) * scale, static_cast<double>(y) * scale};
}

bool is_pages_address(std::string_view address, std::string_view origin) {
    return address == origin || (address.starts_with(origin) && address.substr(origin.size()).starts_with("/"));
}

bool is_web_link(std::string_view address) {
    std::string lowered = ascii_lowered(address.substr(0, 8));
    return lowered.starts_with("http://") || lowered.starts_with("https://");
}

// The pages' web context: nothing of the pages kept on disk (no cookies, storage or cache),
// caches sized for a viewer of single documents, and memory-pressure limits for its web and
// network processes, which then give back what they can once they grow past them.
WebKitWebContext* make_web_context() {
    // These limits stand in for WebKit's watch of the whole system's memory, which the
    // process environment turns off (set_process_environment).
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, WEB_MEMORY_LIMIT_MIB);
    // Strict first: each must stay above the conservative one.
    webkit_memory_pressure_settings_set_strict_threshold(pressure, WEB_MEMORY_STRICT);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, WEB_MEMORY_CONSERVATIVE);
    webkit_memory_pressure_settings_set_poll_interval(pressure, WEB_MEMORY_POLL_SECONDS);
    // The network process reads them here, before it starts.
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

// Raises the window and asks for the focus with the server's time, which window managers
// honour as a request of the user's (GDK_CURRENT_TIME may be taken for a late one).
void present(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    const guint32 time = native && GDK_IS_X11_WINDOW(native) ? gdk_x11_get_server_time(native) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(window, time);
}

}  // namespace

// ---- the host's state ----------------------------------------------------------------------

struct GtkWindowHost::Core : std::enable_shared_from_this<GtkWindowHost::Core> {
    Core(MainLoop& loop, PageHost& page_host, UrlOpener& url_opener, GtkLoop& gtk_loop, GtkWindowHostConfig c)
        : main_loop(loop), pages(page_host), opener(url_opener), gtk(gtk_loop), config(std::move(c)),
          origin(page_host.base_url()) {}

    MainLoop& main_loop;
    PageHost& pages;
    UrlOpener& opener;
    GtkLoop& gtk;
    const GtkWindowHostConfig config;
    const std::string origin;  // "http://127.0.0.1:PORT"

    // Each window's label and the number of its frame: the host's answer to whether a window
    // exists. Lock order: this lock, then the page host's own (a leaf).
    Guarded<std::map<std::string, std::uint64_t, std::less<>>> labels;
    std::atomic<std::uint64_t> last_frame{0};
    // Set when the host ends: the frames' handlers then leave the page host and the main
    // loop alone.
    std::atomic<bool> ended{false};

    // ---- the GTK thread alone from here on ----
    std::map<std::uint64_t, std::unique_ptr<Frame>> frames;
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    GdkPixbuf* icon = nullptr;

    std::uint64_t last_draw_request = 0;

    Frame* frame(std::uint64_t id);
    void build(std::uint64_t id, const WindowOptions& options, const std::string& url);
    void show(Frame& f);
    void put_on_screen(Frame& f);
    void hide(Frame& f);
    void page_drawn(const std::string& label, std::uint64_t request);
    void wait_for_draw(std::uint64_t id, std::uint64_t request, std::chrono::steady_clock::time_point asked);
    void page_gone(Frame& f);
    void reload(std::uint64_t id);
    // Runs `fn` on the GTK thread after `delay`, unless the host has ended by then.
    void after(std::chrono::milliseconds delay, std::function<void(Core&)> fn);
    void release_waiting(Frame& f);
    void destroy(std::uint64_t id);
    void destroy_all();
    void closed_by_user(std::uint64_t id);
    void navigation_refused(const std::string& label, const std::string& address, bool by_user);
    void log(const std::string& line) const {
        if (config.log) config.log(line);
    }

    // ---- any thread ----
    Result<std::uint64_t> frame_of(std::string_view label) {
        auto held = labels.lock();
        auto it = held->find(label);
        if (it == held->end()) return fail("window not found");
        return it->second;
    }

    // Runs `change` on the window's frame on the GTK thread; fails at once when there is no
    // such window.
    template <class Fn>
    Status change(std::string_view label, Fn change) {
        const std::uint64_t id = TRY(frame_of(label));
        gtk.post([self = shared_from_this(), id, change = std::move(change)]() mutable {
            if (Frame* f = self->frame(id)) change(*f);
        });
        return {};
    }

    // Asks the window's frame on the GTK thread.
    template <class T, class Fn>
    Result<T> question(std::string_view label, Fn ask) {
        const std::uint64_t id = TRY(frame_of(label));
        auto self = shared_from_this();
        std::function<std::optional<T>()> on_gtk = [self, id, ask = std::move(ask)]() -> std::optional<T> {
            Frame* f = self->frame(id);
            if (!f) return std::nullopt;
            return ask(*f);
        };
        auto answer = TRY(gtk.ask<std::optional<T>>(std::move(on_gtk), config.answer_limit));
        if (!answer) return fail("window not found");
        return std::move(*answer);
    }
};

namespace {

// One window: a GTK window around a web view. Lives on the GTK thread only; its handlers
// are disconnected before it goes.
struct Frame {
    GtkWindowHost::Core* core = nullptr;
    std::uint64_t id = 0;
    std::string label;
    bool resizable = true;
    bool ignore_cursor_events = false;
    bool show_when_drawn = false;
    // Off screen, waiting for the page to draw before going on screen, or on screen.
    enum class Showing { Off, Drawing, On } showing = Showing::Off;
    std::uint64_t draw_request = 0;
    // The page's address, for a page loaded again after its process ended.
    std::string url;
    // When the page was last loaded again; whether a load again is already due.
    std::optional<std::chrono::steady_clock::time_point> reloaded_at;
    bool reload_due = false;
    // When the page's load last finished; none while it loads (again).
    std::optional<std::chrono::steady_clock::time_point> loaded_at;
    // What waits for the pending show to end (when_shown).
    std::vector<std::function<void()>> when_shown;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    [[nodiscard]] int scale() const { return std::max(1, gtk_widget_get_scale_factor(window)); }
};

// A window that is not resizable keeps exactly its size: it is the smallest and the largest
// size allowed. (GTK's own "not resizable" sizes the window to its content's request, and a
// new request could stay unapplied while GTK waited on the window manager.)
void hold_size(GtkWindow* window, int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void apply_input_region(Frame& f) {
    if (f.ignore_cursor_events) {
        cairo_region_t* nothing = cairo_region_create();
        gtk_widget_input_shape_combine_region(f.window, nothing);
        cairo_region_destroy(nothing);
    } else {
        gtk_widget_input_shape_combine_region(f.window, nullptr);
    }
}

// A window manager that puts a frame around the window copies its input region to the
// frame only when told of a change after it took the window in, which it does anew on
// every show: so the region is set again once the window is on screen.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* frame = static_cast<Frame*>(data);
    if (frame->ignore_cursor_events) apply_input_region(*frame);
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* frame = static_cast<Frame*>(data);
    frame->core->closed_by_user(frame->id);
    return TRUE;
}

// window.close() in the page: as the user's close. Done after the signal, not inside it.
void on_page_close(WebKitWebView*, gpointer data) {
    auto* frame = static_cast<Frame*>(data);
    auto core = frame->core->shared_from_this();
    core->gtk.post([core, id = frame->id] { core->closed_by_user(id); });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* frame = static_cast<Frame*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string address = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_pages_address(address, frame->core->origin)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    frame->core->navigation_refused(frame->label, address, webkit_navigation_action_is_user_gesture(action) != 0);
    return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* frame = static_cast<Frame*>(data);
    if (event == WEBKIT_LOAD_STARTED) frame->loaded_at.reset();
    if (event == WEBKIT_LOAD_FINISHED) frame->loaded_at = std::chrono::steady_clock::now();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* frame = static_cast<Frame*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED              ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                           : "it was ended";
    frame->core->log("window " + frame->label + ": its page's process ended: " + why + "; it is loaded again");
    frame->core->page_gone(*frame);
}

}  // namespace

Frame* GtkWindowHost::Core::frame(std::uint64_t id) {
    auto it = frames.find(id);
    return it == frames.end() ? nullptr : it->second.get();
}

void GtkWindowHost::Core::build(std::uint64_t id, const WindowOptions& options, const std::string& url) {
    if (!context) {
        context = make_web_context();
        settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, config.developer_tools == DeveloperTools::On);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
        // The pages are small and still: drawn in memory, they need no GL context (and its
        // buffers) in the web process, and a page drawn while its window was hidden is what
        // appears the moment the window is shown.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        if (!config.icon_png.empty()) {
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
            const auto* bytes = reinterpret_cast<const guchar*>(config.icon_png.data());
            if (gdk_pixbuf_loader_write(loader, bytes, config.icon_png.size(), nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr)) {
                if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icon = GDK_PIXBUF(g_object_ref(pixbuf));
            } else {
                (void)gdk_pixbuf_loader_close(loader, nullptr);
            }
            g_object_unref(loader);
        }
    }

    auto frame = std::make_unique<Frame>();
    frame->core = this;
    frame->id = id;
    frame->label = options.label;
    frame->resizable = options.resizable;
    frame->show_when_drawn = options.show_when_drawn;
    frame->url = url;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    frame->window = window;
    gtk_window_set_title(w, options.title.c_str());
    if (icon) gtk_window_set_icon(w, icon);
    if (options.transparent) {
        // A visual with an alpha channel, where the screen has one; the page shows through
        // where it paints nothing.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
            gtk_widget_set_visual(window, rgba);
        }
        gtk_widget_set_app_paintable(window, TRUE);
    }
    gtk_window_set_decorated(w, options.decorations);
    gtk_window_set_keep_above(w, options.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, options.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, options.skip_taskbar);
    gtk_window_set_focus_on_map(w, options.focused);

    const int width = whole_pixels(options.inner_size.width);
    const int height = whole_pixels(options.inner_size.height);
    gtk_window_set_default_size(w, width, height);
    if (!options.resizable) hold_size(w, width, height);

    // The pages share one web process: each new view is related to one that lives already,
    // and takes its web context from it (WebKit refuses a view given both).
    WebKitWebView* related = frames.empty() ? nullptr : frames.begin()->second->view;
    auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                        settings, nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                                        settings, nullptr));
    frame->view = view;
    // The web view's size request is the window's smallest inner size.
    if (options.resizable && options.min_inner_size) {
        gtk_widget_set_size_request(GTK_WIDGET(view), whole_pixels(options.min_inner_size->width),
                                    whole_pixels(options.min_inner_size->height));
    }
    if (options.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), frame.get());
    g_signal_connect(view, "close", G_CALLBACK(on_page_close), frame.get());
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), frame.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), frame.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), frame.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), frame.get());
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), frame.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    if (options.centered) {
        if (GdkMonitor* monitor = primary_gdk_monitor(gtk_widget_get_display(window))) {
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        }
    }
    // The native window exists from now on, shown or not, as the window manager will see it.
    gtk_widget_realize(window);
    webkit_web_view_load_uri(view, url.c_str());
    Frame& made = *frame;
    frames.emplace(id, std::move(frame));

    if (options.visible) {
        show(made);
        if (options.focused && made.showing == Frame::Showing::On) present(w);
    }
}

void GtkWindowHost::Core::show(Frame& f) {
    if (f.showing == Frame::Showing::Drawing) return;
    if (f.showing == Frame::Showing::On || !f.show_when_drawn) return put_on_screen(f);
    f.showing = Frame::Showing::Drawing;
    f.draw_request = ++last_draw_request;
    if (auto asked = pages.ask_to_draw(f.label, f.draw_request); !asked) return put_on_screen(f);
    wait_for_draw(f.id, f.draw_request, std::chrono::steady_clock::now());
}

void GtkWindowHost::Core::put_on_screen(Frame& f) {
    gtk_widget_show(f.window);
    f.showing = Frame::Showing::On;
    (void)pages.show(f.label);
    release_waiting(f);
}

void GtkWindowHost::Core::hide(Frame& f) {
    const bool was_showing = f.showing != Frame::Showing::Off;
    gtk_widget_hide(f.window);
    f.showing = Frame::Showing::Off;
    (void)pages.hide(f.label);
    release_waiting(f);
    // A window goes off screen once its work is done (the HUD after each round): what that
    // work freed goes back to the system instead of waiting in the allocator for the next.
    // A hide of a window already off screen ends no work.
    if (was_showing) return_free_memory();
}

void GtkWindowHost::Core::page_drawn(const std::string& label, std::uint64_t request) {
    const auto id = frame_of(label);
    Frame* f = id ? frame(*id) : nullptr;
    // An answer to a show that a hide or a newer show has overtaken changes nothing.
    if (f && f->showing == Frame::Showing::Drawing && f->draw_request == request) put_on_screen(*f);
}

// A page that does not draw keeps its window off screen (and what waits for the show
// waiting) only so long: a loaded page that hangs (silent for the draw wait since the show,
// its load or its last exchange with the core, and waiting for no answer) at once, any page
// (one still loading, at start or loaded again after its process ended, or one that keeps
// the core busy) at most the load wait since the show.
void GtkWindowHost::Core::wait_for_draw(std::uint64_t id, std::uint64_t request,
                                        std::chrono::steady_clock::time_point asked) {
    Frame* f = frame(id);
    if (!f || f->showing != Frame::Showing::Drawing || f->draw_request != request) return;
    const auto now = std::chrono::steady_clock::now();
    auto due = asked + config.load_wait;
    if (f->loaded_at) {
        auto quiet_since = std::max(asked, *f->loaded_at);
        const auto activity = pages.page_activity(f->label);
        if (activity && activity->last_exchange) quiet_since = std::max(quiet_since, *activity->last_exchange);
        if (!activity || !activity->awaiting_answer) due = std::min(due, quiet_since + config.draw_wait);
    }
    if (now < due) {
        // Looked at again at least every draw wait: the page may finish loading meanwhile.
        const auto wait = std::min<std::chrono::steady_clock::duration>(due - now, config.draw_wait);
        after(std::chrono::ceil<std::chrono::milliseconds>(wait),
              [id, request, asked](Core& core) { core.wait_for_draw(id, request, asked); });
        return;
    }
    log("window " + f->label + ": its page did not draw in time; it is shown as it is");
    put_on_screen(*f);
}

// The page is loaded again, and draws for the next show (a show waiting now is answered by
// the page loaded again, or ends with its wait's bound). A page loaded again only a short
// while ago waits for the pause to pass first, so a page that ends its process as it loads
// is not loaded in a loop.
void GtkWindowHost::Core::page_gone(Frame& f) {
    f.loaded_at.reset();
    if (f.reload_due) return;
    f.reload_due = true;
    std::chrono::milliseconds delay{0};
    if (f.reloaded_at) {
        const auto since = std::chrono::steady_clock::now() - *f.reloaded_at;
        if (since < config.reload_pause) {
            delay = std::chrono::ceil<std::chrono::milliseconds>(config.reload_pause - since);
        }
    }
    // Not inside WebKit's signal.
    after(delay, [id = f.id](Core& core) { core.reload(id); });
}

void GtkWindowHost::Core::reload(std::uint64_t id) {
    Frame* f = frame(id);
    if (!f) return;
    f->reload_due = false;
    f->reloaded_at = std::chrono::steady_clock::now();
    // The address it shows (a section the user moved to stays); the one it was made with
    // when it never got that far.
    const char* shown = webkit_web_view_get_uri(f->view);
    if (shown && is_pages_address(shown, origin)) {
        webkit_web_view_reload(f->view);
    } else {
        webkit_web_view_load_uri(f->view, f->url.c_str());
    }
}

void GtkWindowHost::Core::after(std::chrono::milliseconds delay, std::function<void(Core&)> fn) {
    struct Pending {
        std::weak_ptr<Core> core;
        std::function<void(Core&)> fn;
    };
    const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(
        delay.count(), 0, std::numeric_limits<guint>::max()));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            auto* pending = static_cast<Pending*>(data);
            if (auto core = pending->core.lock(); core && !core->ended.load()) pending->fn(*core);
            return G_SOURCE_REMOVE;
        },
        new Pending{weak_from_this(), std::move(fn)}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

void GtkWindowHost::Core::release_waiting(Frame& f) {
    std::vector<std::function<void()>> waiting = std::exchange(f.when_shown, {});
    if (waiting.empty()) return;
    main_loop.post([waiting = std::move(waiting)] {
        for (const auto& done : waiting) done();
    });
}

void GtkWindowHost::Core::destroy(std::uint64_t id) {
    auto it = frames.find(id);
    if (it == frames.end()) return;
    Frame* f = it->second.get();
    g_signal_handlers_disconnect_by_data(f->view, f);
    g_signal_handlers_disconnect_by_data(f->window, f);
    gtk_widget_destroy(f->window);
    release_waiting(*f);
    frames.erase(it);
}

void GtkWindowHost::Core::destroy_all() {
    while (!frames.empty()) destroy(frames.begin()->first);
    if (settings) g_object_unref(settings);
    if (context) g_object_unref(context);
    if (icon) g_object_unref(icon);
    settings = nullptr;
    context = nullptr;
    icon = nullptr;
}

void GtkWindowHost::Core::closed_by_user(std::uint64_t id) {
    Frame* f = frame(id);
    if (!f) return;
    if (!ended.load()) {
        auto held = labels.lock();
        // The label may have gone to a newer window since; that one stays.
        if (auto it = held->find(f->label); it != held->end() && it->second == id) {
            held->erase(it);
            (void)pages.close(f->label);
        }
    }
    destroy(id);
}

void GtkWindowHost::Core::navigation_refused(const std::string& label, const std::string& address, bool by_user) {
    if (ended.load()) return;
    if (by_user && is_web_link(address)) {
        main_loop.post([self = shared_from_this(), address, label] {
            if (self->ended.load()) return;
            if (auto opened = self->opener.open(address); !opened) {
                self->log("window " + label + ": a link could not be opened");
            }
        });
        return;
    }
    log("window " + label + ": a navigation away from the pages was refused");
}

// ---- the interface ---------------------------------------------------------------------------

Result<std::unique_ptr<GtkWindowHost>> GtkWindowHost::start(MainLoop& main_loop, PageHost& pages, UrlOpener& opener,
                                                            GtkWindowHostConfig config,
                                                            DisplayEnvironment environment) {
    GtkLoop* loop = TRY(GtkLoop::start(environment));
    std::unique_ptr<GtkWindowHost> host(new GtkWindowHost());
    host->m_core = std::make_shared<Core>(main_loop, pages, opener, *loop, std::move(config));
    pages.set_drawn_handler([weak = std::weak_ptr<Core>(host->m_core)](const std::string& label, std::uint64_t request) {
        auto core = weak.lock();
        if (!core) return;
        core->gtk.post([core, label, request] { core->page_drawn(label, request); });
    });
    return host;
}

GtkWindowHost::~GtkWindowHost() {
    m_core->pages.set_drawn_handler({});
    m_core->ended.store(true);
    auto core = m_core;
    (void)core->gtk.ask<bool>(
        [core] {
            core->destroy_all();
            return true;
        },
        core->config.answer_limit);
}

void GtkWindowHost::set_invoke_handler(InvokeHandler handler) { m_core->pages.set_invoke_handler(std::move(handler)); }

Status GtkWindowHost::create_window(const WindowOptions& options) {
    Core& core = *m_core;
    if (options.label.empty()) return fail("a window needs a label");
    const std::uint64_t id = ++core.last_frame;
    std::string url;
    {
        auto held = core.labels.lock();
        if (held->contains(options.label)) return fail("a window with label `" + options.label + "` already exists");
        TRY(core.pages.create_window(options));
        auto address = core.pages.page_address(options.label);
        if (!address) {
            (void)core.pages.close(options.label);
            return fail(address.error());
        }
        url = std::move(*address);
        held->emplace(options.label, id);
    }
    core.gtk.post([core = m_core, id, options, url = std::move(url)] { core->build(id, options, url); });
    return {};
}

bool GtkWindowHost::window_exists(std::string_view label) {
    auto labels = m_core->labels.lock();
    return labels->contains(label);
}

Status GtkWindowHost::show(std::string_view label) {
    return m_core->change(label, [core = m_core.get()](Frame& f) { core->show(f); });
}

void GtkWindowHost::when_shown(std::string_view label, std::function<void()> done) {
    auto id = m_core->frame_of(label);
    if (!id) return done();
    m_core->gtk.post([core = m_core, id = *id, done = std::move(done)]() mutable {
        Frame* f = core->frame(id);
        if (f && f->showing == Frame::Showing::Drawing) {
            f->when_shown.push_back(std::move(done));
        } else {
            core->main_loop.post(std::move(done));
        }
    });
}

Status GtkWindowHost::hide(std::string_view label) {
    return m_core->change(label, [core = m_core.get()](Frame& f) { core->hide(f); });
}

Status GtkWindowHost::focus(std::string_view label) {
    return m_core->change(label, [](Frame& f) { present(GTK_WINDOW(f.window)); });
}

Status GtkWindowHost::unminimize(std::string_view label) {
    return m_core->change(label, [](Frame& f) { gtk_window_deiconify(GTK_WINDOW(f.window)); });
}

Status GtkWindowHost::close(std::string_view label) {
    Core& core = *m_core;
    std::uint64_t id = 0;
    {
        auto held = core.labels.lock();
        auto it = held->find(label);
        if (it == held->end()) return fail("window not found");
        id = it->second;
        held->erase(it);
        // The token dies with the window: its page and socket are refused from now on.
        (void)core.pages.close(label);
    }
    core.gtk.post([core = m_core, id] { core->destroy(id); });
    return {};
}

Status GtkWindowHost::set_position(std::string_view label, PhysicalPosition position) {
    TRY(m_core->change(label, [position](Frame& f) {
        // GTK places in logical pixels.
        const double scale = f.scale();
        gtk_window_move(GTK_WINDOW(f.window), clamp_to_int(position.x / scale), clamp_to_int(position.y / scale));
    }));
    (void)m_core->pages.set_position(label, position);
    return {};
}

Status GtkWindowHost::set_inner_size(std::string_view label, LogicalSize size) {
    TRY(m_core->change(label, [size](Frame& f) {
        const int width = whole_pixels(size.width);
        const int height = whole_pixels(size.height);
        if (!f.resizable) hold_size(GTK_WINDOW(f.window), width, height);
        gtk_window_resize(GTK_WINDOW(f.window), width, height);
    }));
    (void)m_core->pages.set_inner_size(label, size);
    return {};
}

Result<PhysicalSize> GtkWindowHost::outer_size(std::string_view label) {
    return m_core->question<PhysicalSize>(label, [](Frame& f) {
        const int scale = f.scale();
        GdkWindow* native = gtk_widget_get_window(f.window);
        int width = 0;
        int height = 0;
        if (native && gtk_widget_get_mapped(f.window)) {
            // With the window manager's frame around it.
            GdkRectangle extents;
            gdk_window_get_frame_extents(native, &extents);
            width = extents.width;
            height = extents.height;
        } else {
            gtk_window_get_size(GTK_WINDOW(f.window), &width, &height);
        }
        return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                            static_cast<std::uint32_t>(std::max(0, height * scale))};
    });
}

Result<double> GtkWindowHost::scale_factor(std::string_view label) {
    return m_core->question<double>(label, [](Frame& f) { return static_cast<double>(f.scale()); });
}

Status GtkWindowHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
    TRY(m_core->change(label, [ignore](Frame& f) {
        // An empty input region: every click and movement goes to what lies below. GTK
        // keeps the region and gives it to the window again whenever it is realized.
        f.ignore_cursor_events = ignore;
        apply_input_region(f);
    }));
    (void)m_core->pages.set_ignore_cursor_events(label, ignore);
    return {};
}

Status GtkWindowHost::set_non_activating(std::string_view label) {
    TRY(m_core->change(label, [](Frame& f) {
        GtkWindow* w = GTK_WINDOW(f.window);
        // WM_HINTS input false: window managers never give it the focus, on show or click.
        gtk_window_set_accept_focus(w, FALSE);
        gtk_window_set_focus_on_map(w, FALSE);
        // The type is read when the window is mapped.
        if (!gtk_widget_get_mapped(f.window)) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    }));
    (void)m_core->pages.set_non_activating(label);
    return {};
}

Result<CursorPosition> GtkWindowHost::cursor_position() {
    auto cursor = TRY(m_core->gtk.ask<std::optional<CursorPosition>>(gdk_cursor, m_core->config.answer_limit));
    if (!cursor) return fail("the cursor position is unknown");
    return *cursor;
}

std::optional<Monitor> GtkWindowHost::monitor_from_point(std::int32_t x, std::int32_t y) {
    auto monitor = m_core->gtk.ask<std::optional<Monitor>>([x, y] { return gdk_monitor_at(x, y); },
                                                           m_core->config.answer_limit);
    return monitor ? *monitor : std::nullopt;
}

Result<std::optional<Monitor>> GtkWindowHost::current_monitor(std::string_view label) {
    return m_core->question<std::optional<Monitor>>(label, [](Frame& f) -> std::optional<Monitor> {
        GdkWindow* native = gtk_widget_get_window(f.window);
        if (!native) return gdk_primary();
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(f.window), native);
        if (!monitor) return gdk_primary();
        return describe_monitor(monitor);
    });
}

std::optional<Monitor> GtkWindowHost::primary_monitor() {
    auto monitor = m_core->gtk.ask<std::optional<Monitor>>(gdk_primary, m_core->config.answer_limit);
    return monitor ? *monitor : std::nullopt;
}

Status GtkWindowHost::emit(std::string_view label, std::string_view event, const Json& payload) {
    return m_core->pages.emit(label, event, payload);
}

Status GtkWindowHost::dispatch_page_event(std::string_view label, PageEvent event) {
    return m_core->pages.dispatch_page_event(label, event);
}

Status GtkWindowHost::set_location_hash(std::string_view label, std::string_view hash) {
    return m_core->pages.set_location_hash(label, hash);
}

}  // namespace qf
