/*
 * Shows the tray model's first icon on the session bus as a StatusNotifierItem with a dbusmenu
 * menu. One thread with its own GLib context owns the connection and the bus state; other threads
 * queue a refresh or a quit on that context. A refresh compares the model with the reading held in
 * `shown`, then either swaps the icon under a new bus name or signals what changed. Panels read
 * properties and layout from `shown`, and their clicks return to the model through the main loop.
 * Registration needs both an acquired name and a present watcher, in whichever order they come.
 */
#include "platform/linux/status_notifier.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "platform/main_loop.hpp"

namespace qf {

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
// The watcher is told a bus name and no path, so panels look for the item at this conventional
// path.
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
// Panels learn this path from the item's Menu property, so the menu object must be registered at
// the same one.
constexpr const char* MENU_PATH = "/MenuBar";

// Parsed once by connect(). GDBus checks incoming calls against these signatures before it reaches
// the handlers, so the g_variant_get formats and reply types further down have to change together
// with this text.
constexpr const char* INTROSPECTION = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>
)XML";

// Bus names of this process's icons, one per exported icon: org.kde.StatusNotifierItem-PID-N.
std::atomic<unsigned> g_next_item_number{1};

// unique_ptr skips its deleter on null, so an ErrorPtr can wrap the GError pointer after a call
// whether or not the call failed.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Copies the message, so the result outlives the GError. The fallback covers a failed call that
// left no error or no message.
std::string error_text(const GError* error, const char* fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

// A D-Bus string must be UTF-8: anything else would be refused (and ends a GVariant
// constructor with a critical), so bad bytes become U+FFFD.
GVariant* text_value(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    GVariant* value = g_variant_new_string(valid);
    g_free(valid);
    return value;
}

// A label as dbusmenu reads it: an underscore marks the access key, so a literal one is doubled.
std::string menu_label(std::string_view text) {
    // For example "save_as" becomes "save__as", which a panel draws with one underscore and no
    // access key.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// The row's dbusmenu properties, all of them (kinds never change, so none is ever removed).
std::vector<std::pair<std::string, GVariant*>> row_properties(const TrayMenuRow& row) {
    // The values are floating references that nobody owns yet. The caller must hand each one to a
    // GVariant constructor that takes it, or sink and release it; property_dict and GetProperty
    // below do one or the other for every entry.
    std::vector<std::pair<std::string, GVariant*>> out;
    if (row.kind == MenuItemKind::Separator) {
        out.emplace_back("type", g_variant_new_string("separator"));
        return out;
    }
    out.emplace_back("label", text_value(menu_label(row.text)));
    out.emplace_back("enabled", g_variant_new_boolean(row.enabled));
    if (row.kind == MenuItemKind::Check) {
        // A check row sends its state even when it is off, so a panel can tell an unchecked box
        // from a row without one.
        out.emplace_back("toggle-type", g_variant_new_string("checkmark"));
        out.emplace_back("toggle-state", g_variant_new_int32(row.checked ? 1 : 0));
    }
    if (row.kind == MenuItemKind::Submenu) out.emplace_back("children-display", g_variant_new_string("submenu"));
    return out;
}

// An a{sv} of the properties, keeping those named in `wanted` (empty: all).
GVariant* property_dict(std::vector<std::pair<std::string, GVariant*>> properties,
                        const std::vector<std::string>& wanted) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (auto& [name, value] : properties) {
        bool keep = wanted.empty();
        for (const auto& w : wanted) keep = keep || w == name;
        if (keep) {
            g_variant_builder_add(&builder, "{sv}", name.c_str(), value);  // takes the floating value
        } else {
            // A value left out is still floating. Sinking makes it ours, and the unref then frees
            // it; without this step each filtered property would leak.
            g_variant_unref(g_variant_ref_sink(value));
        }
    }
    return g_variant_builder_end(&builder);
}

// "&s" lends a pointer into the variant, and emplace_back copies the text, so the caller may
// release the variant once it has the list.
std::vector<std::string> string_list(GVariant* strings) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, strings);
    const gchar* text = nullptr;
    while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
    return out;
}

// The rows in depth-first order with the serial of their parent (0: the menu's top).
struct FlatRow {
    // Borrowed from the vector that was flattened, so a FlatRow is valid only while that vector is
    // neither changed nor destroyed.
    const TrayMenuRow* row;
    std::uint32_t parent;
};
// A row comes before its children. Row 1 holding rows 2 and 3, followed by row 4, gives the
// (serial, parent) pairs (1,0), (2,1), (3,1), (4,0).
void flatten(const std::vector<TrayMenuRow>& rows, std::uint32_t parent, std::vector<FlatRow>& out) {
    for (const auto& row : rows) {
        out.push_back({&row, parent});
        flatten(row.rows, row.serial, out);
    }
}
std::vector<FlatRow> flat(const std::vector<TrayMenuRow>& rows) {
    std::vector<FlatRow> out;
    flatten(rows, 0, out);
    return out;
}

// Searches depth first and returns the first match, or null when no row at any level has the
// serial. The pointer is into `rows`.
const TrayMenuRow* find_row(const std::vector<TrayMenuRow>& rows, std::uint32_t serial) {
    for (const auto& row : rows) {
        if (row.serial == serial) return &row;
        if (const TrayMenuRow* below = find_row(row.rows, serial)) return below;
    }
    return nullptr;
}

// The straight RGBA image as the item's pixmap wants it: ARGB32 in network byte order.
GBytes* argb_pixels(const RgbaImage& image) {
    std::vector<std::uint8_t> argb(image.rgba.size());
    // Testing i + 3 rather than size() - 3 avoids unsigned wraparound on an empty image. A
    // trailing piece shorter than four bytes is not converted and stays zero.
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        // Alpha moves from last to first: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20, 30.
        // Writing byte by byte gives the same order on every host.
        argb[i] = image.rgba[i + 3];
        argb[i + 1] = image.rgba[i];
        argb[i + 2] = image.rgba[i + 1];
        argb[i + 3] = image.rgba[i + 2];
    }
    // g_bytes_new copies, so the local vector can go.
    return g_bytes_new(argb.data(), argb.size());
}

}  // namespace

// The state shared by the exporter object and its thread. Both hold it by shared_ptr, while the
// model's observer holds a weak one, so a late notification cannot keep it alive. Apart from the
// guarded members and the constant ones, its fields have no lock and must be touched on the
// exporter's thread alone.
struct StatusNotifierExporter::Core {
    Core(MainLoop& main_loop, InMemoryTray::Link tray, StatusNotifierConfig config)
        : main_loop(main_loop), tray(std::move(tray)), config(std::move(config)), context(g_main_context_new()) {}
    ~Core() {
        if (pixels) g_bytes_unref(pixels);
        g_main_context_unref(context);
    }

    MainLoop& main_loop;
    const InMemoryTray::Link tray;
    const StatusNotifierConfig config;
    // A private context, not the default one, so bus callbacks run on the exporter's thread and
    // not in the program's main loop.
    GMainContext* const context;

    // refresh_pending is true from the moment a reading is queued until refresh() starts it.
    // stopping is set once by the destructor and is not cleared again.
    struct Schedule {
        bool refresh_pending = false;
        bool stopping = false;
    };
    // What other threads hand to the exporter's thread.
    Guarded<Schedule> schedule;
    // Empty until start() succeeds, and emptied again by the destructor, which moves the handle
    // out before joining.
    Guarded<ThreadHandle> thread;

    // Everything below belongs to the exporter's thread.
    GMainLoop* loop = nullptr;
    // Set by connect() and back to null after disconnect(), as is `node`.
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    // GLib hands out nonzero ids for registrations, watches and owned names, so 0 means there is
    // nothing to undo.
    guint item_registration = 0;
    guint menu_registration = 0;
    guint watch = 0;
    guint owner = 0;
    std::string bus_name;       // the name of the icon shown, while one is
    bool name_acquired = false;
    bool watcher_present = false;
    std::optional<TrayIconView> shown;  // the reading the bus sees
    // Sent with each layout and each LayoutUpdated signal, so a panel can tell whether the layout
    // it holds is out of date. It rises when an icon is shown or the menu's shape changes, not for
    // a new label or check mark.
    std::uint32_t revision = 1;
    // Converted when the icon changes and then kept, so reading IconPixmap repeatedly does not
    // convert the image again.
    GBytes* pixels = nullptr;           // `shown`'s icon as ARGB
    bool told_no_watcher = false;
    bool told_refused = false;
    bool told_no_name = false;

    // `told` is set even without a logger. The told_ members last as long as the Core, so a panel
    // that restarts many times leaves one line per kind of problem.
    void log_once(bool& told, const std::string& text) {
        if (told) return;
        told = true;
        if (config.log) config.log(text);
    }

    // From any thread: read the model again on the exporter's thread. Many changes in a
    // row make one reading.
    void schedule_refresh() {
        {
            // The flag is tested and set under one lock, so two threads that notify together queue
            // one source between them. The lock is released before GLib is called.
            auto s = schedule.lock();
            if (s->stopping || s->refresh_pending) return;
            s->refresh_pending = true;
        }
        // An idle source, never g_main_context_invoke, which would run the reading on
        // the calling thread while the exporter's thread does not hold the context.
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                static_cast<Core*>(data)->refresh();
                // Removing the source makes it run once; a later change attaches a new one.
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        // Attaching from another thread wakes the exporter's loop. The source carries a bare Core
        // pointer, which holds because it can be dispatched only inside run(), and the thread's
        // closure owns the Core for that long. The context takes its own reference, so ours is
        // dropped next.
        g_source_attach(source, context);
        g_source_unref(source);
    }

    // ---- the exporter's thread ----

    void run() {
        set_current_thread_name("tray-dbus");
        // GDBus delivers calls, signals and replies on the context that is the thread's default
        // when they are set up. This must come before connect(), or the handlers would run on
        // another thread and race for the unlocked fields.
        g_main_context_push_thread_default(context);
        if (connect()) {
            loop = g_main_loop_new(context, FALSE);
            // The first reading is made directly, before the loop runs. Name and watcher callbacks
            // wait in the context until the loop starts, so they find `shown` and `bus_name`
            // already filled in.
            refresh();
            g_main_loop_run(loop);
            // Runs after the loop has ended, on the thread that owns these objects and with the
            // context still its default.
            disconnect();
            g_main_loop_unref(loop);
            loop = nullptr;
        }
        g_main_context_pop_thread_default(context);
    }

    // Returns false when the thread has nothing to serve, and run() then ends without a loop.
    // Otherwise the connection is up, both objects are registered and the watcher is being
    // watched. The calls block, which holds up this thread alone.
    bool connect() {
        GError* raw = nullptr;
        std::string address;
        if (config.bus_address) {
            address = *config.bus_address;
        } else {
            gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
            ErrorPtr error(raw);
            if (!found) {
                // A local flag is enough, because connect() is called once in a run of the thread.
                bool told = false;
                log_once(told, "tray icon not shown: no session bus: " + error_text(raw, "no address"));
                return false;
            }
            address = found;
            g_free(found);
        }
        // A connection of its own (not the process's shared one), which never ends the
        // process when the bus goes away.
        raw = nullptr;
        // The message-bus flag makes GDBus say Hello to the bus and receive a unique name. Without
        // that, owning and watching names would not work on this connection.
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
        ErrorPtr error(raw);
        if (!connection) {
            bool told = false;
            log_once(told, "tray icon not shown: no session bus: " + error_text(raw, "cannot connect"));
            return false;
        }
        raw = nullptr;
        node = g_dbus_node_info_new_for_xml(INTROSPECTION, &raw);
        ErrorPtr parse_error(raw);
        if (!node) return false;  // our own text: cannot happen

        // The null entry is the property setter: every property in the introspection text is
        // read-only.
        static const GDBusInterfaceVTable item_vtable = {&Core::on_item_call, &Core::on_item_property, nullptr, {}};
        static const GDBusInterfaceVTable menu_vtable = {&Core::on_menu_call, &Core::on_menu_property, nullptr, {}};
        item_registration = g_dbus_connection_register_object(
            connection, ITEM_PATH, g_dbus_node_info_lookup_interface(node, ITEM_INTERFACE), &item_vtable, this,
            nullptr, nullptr);
        menu_registration = g_dbus_connection_register_object(
            connection, MENU_PATH, g_dbus_node_info_lookup_interface(node, MENU_INTERFACE), &menu_vtable, this,
            nullptr, nullptr);
        // GLib also reports the state it finds at the start, so one of the two callbacks comes
        // even if the watcher's owner never changes. With no watcher running, that is
        // on_watcher_vanished.
        watch = g_bus_watch_name_on_connection(connection, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Core::on_watcher_appeared, &Core::on_watcher_vanished, this, nullptr);
        return true;
    }

    // Undoes connect() and show() while the connection is still open: the name, the watch and the
    // objects go first, then the connection itself, and the parsed description last.
    void disconnect() {
        if (owner) g_bus_unown_name(owner);
        if (watch) g_bus_unwatch_name(watch);
        if (item_registration) g_dbus_connection_unregister_object(connection, item_registration);
        if (menu_registration) g_dbus_connection_unregister_object(connection, menu_registration);
        owner = watch = item_registration = menu_registration = 0;
        // Closing drops the names at once rather than whenever the last reference goes.
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        connection = nullptr;
        g_dbus_node_info_unref(node);
        node = nullptr;
    }

    void quit() {
        // `loop` is null before the loop is created and after it is released, and a quit is then
        // ignored.
        if (loop) g_main_loop_quit(loop);
    }

    void emit(const char* path, const char* interface, const char* name, GVariant* parameters) {
        // The null destination broadcasts the signal. A floating `parameters` is taken over by the
        // call, and null stands for a signal without arguments. A failed send is ignored.
        g_dbus_connection_emit_signal(connection, nullptr, path, interface, name, parameters, nullptr);
    }

    // Brings the bus in line with the model. There are three cases: the icon is another one or has
    // gone, an icon appears where none was, or the same icon has changed in place. With no icon
    // before or after, nothing is sent.
    void refresh() {
        {
            auto s = schedule.lock();
            // Cleared before the model is read. A change made during the reading then queues
            // another one; clearing it afterwards could lose that change.
            s->refresh_pending = false;
        }
        if (!connection) return;
        std::optional<TrayIconView> now = tray.first_icon();
        // Icons are matched by id. A different id counts as a new item, even when its picture and
        // menu are the same.
        const bool same_icon = shown && now && shown->id == now->id;
        if (!same_icon) {
            // hide() must come before `shown` and `bus_name` are replaced, as it gives up the name
            // of the old icon.
            if (shown) hide();
            shown = std::move(now);
            if (shown) show();
            return;
        }
        // The signals leave before `shown` is updated, yet a panel cannot read old values in
        // answer to them: its requests are handled on this same thread, after refresh() has
        // returned.
        announce_changes(*shown, *now);
        if (now->icon != shown->icon) set_pixels(*now->icon);
        shown = std::move(now);
    }

    void set_pixels(const RgbaImage& image) {
        if (pixels) g_bytes_unref(pixels);
        pixels = argb_pixels(image);
    }

    // A new icon: it takes a bus name of its own, and registers once it has it.
    void show() {
        // Needs `shown` to be set. The pixels are ready before the name is requested, so they are
        // there when a panel first asks.
        set_pixels(*shown->icon);
        ++revision;
        // The first icon of process 1234 is org.kde.StatusNotifierItem-1234-1 and the next ends in
        // -2. The counter is shared by the whole process, so two exporters do not pick the same
        // name.
        bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                   std::to_string(g_next_item_number.fetch_add(1));
        name_acquired = false;
        // Without queueing, a name that is already taken is reported at once through on_name_lost
        // instead of being waited for.
        owner = g_bus_own_name_on_connection(connection, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             &Core::on_name_acquired, &Core::on_name_lost, this, nullptr);
    }

    // The icon went: the watcher drops the item when its name goes.
    void hide() {
        if (owner) g_bus_unown_name(owner);
        // Zeroed so that disconnect() does not give the same name up twice. Clearing bus_name
        // makes a late callback for the old name fail its comparison.
        owner = 0;
        name_acquired = false;
        bus_name.clear();
    }

    // Picks the smallest set of signals. A change in the menu's shape asks panels to fetch the
    // layout again, while changed rows in the same shape are sent with their new properties. Both
    // arguments must outlive the call, since the flat lists point into them.
    void announce_changes(const TrayIconView& before, const TrayIconView& after) {
        std::vector<FlatRow> old_rows = flat(before.menu);
        std::vector<FlatRow> new_rows = flat(after.menu);
        // The size is compared first, so the loop can index both lists. Equal serials and parents
        // at every position mean the same rows in the same places; swapping rows 2 and 3 differs
        // at the first of them.
        bool same_shape = old_rows.size() == new_rows.size();
        for (std::size_t i = 0; same_shape && i < old_rows.size(); ++i) {
            same_shape = old_rows[i].row->serial == new_rows[i].row->serial && old_rows[i].parent == new_rows[i].parent;
        }
        if (!same_shape) {
            ++revision;
            // Parent 0 is the menu's top, so the whole menu is declared out of date.
            emit(MENU_PATH, MENU_INTERFACE, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
        } else {
            GVariantBuilder updated;
            g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
            bool any = false;
            for (std::size_t i = 0; i < new_rows.size(); ++i) {
                // The shapes match here, so index i is the same row in both lists.
                const TrayMenuRow& was = *old_rows[i].row;
                const TrayMenuRow& is = *new_rows[i].row;
                if (was.text == is.text && was.enabled == is.enabled && was.checked == is.checked) continue;
                any = true;
                // An empty filter keeps every property, so the panel gets the row's full set and
                // not just the one that differs.
                g_variant_builder_add(&updated, "(i@a{sv})", static_cast<gint32>(is.serial),
                                      property_dict(row_properties(is), {}));
            }
            if (any) {
                GVariant* changes = g_variant_builder_end(&updated);
                emit(MENU_PATH, MENU_INTERFACE, "ItemsPropertiesUpdated",
                     g_variant_new("(@a(ia{sv})@a(ias))", changes, g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
            } else {
                // g_variant_builder_end would have released the builder's memory; when nothing
                // changed, it has to be cleared by hand.
                g_variant_builder_clear(&updated);
            }
        }
        if (before.tooltip != after.tooltip) {
            // The tooltip text serves both as Title and inside ToolTip, so one change needs two
            // signals.
            emit(ITEM_PATH, ITEM_INTERFACE, "NewTitle", nullptr);
            emit(ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr);
        }
        if (before.icon != after.icon) emit(ITEM_PATH, ITEM_INTERFACE, "NewIcon", nullptr);
    }

    // Called from both on_watcher_appeared and on_name_acquired. Whichever comes second passes the
    // test, and a watcher that restarts later gets the icon registered again. Registering before
    // the name is ours would give the watcher a name that nobody answers.
    void register_with_watcher() {
        if (!watcher_present || !name_acquired || !shown) return;
        g_dbus_connection_call(
            connection, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
            g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                GError* raw = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
                ErrorPtr error(raw);
                if (reply) {
                    g_variant_unref(reply);
                    return;
                }
                auto* core = static_cast<Core*>(data);
                core->log_once(core->told_refused,
                               "tray icon not shown: the panel refused it: " + error_text(raw, "no reason"));
            },
            this);
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* core = static_cast<Core*>(data);
        core->watcher_present = true;
        core->register_with_watcher();
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* core = static_cast<Core*>(data);
        core->watcher_present = false;
        core->log_once(core->told_no_watcher,
                       "tray icon not shown until a panel appears: no StatusNotifierWatcher on the session bus");
    }

    static void on_name_acquired(GDBusConnection*, const gchar* name, gpointer data) {
        auto* core = static_cast<Core*>(data);
        // Callbacks are queued, so one may arrive after refresh() has moved on to another icon.
        // Accepting it would mark the new name as acquired too early.
        if (core->bus_name != name) return;  // a name given up since
        core->name_acquired = true;
        core->register_with_watcher();
    }

    static void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
        auto* core = static_cast<Core*>(data);
        if (core->bus_name != name) return;
        core->name_acquired = false;
        core->log_once(core->told_no_name, "tray icon not shown: the bus name " + core->bus_name + " is not ours");
    }

    // ---- org.kde.StatusNotifierItem ----

    GVariant* pixmap() const {
        // An empty array when no icon is shown. `pixels` can still hold the last icon then, which
        // is why `shown` is tested as well.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
        if (shown && pixels) {
            g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(shown->icon->width),
                                  static_cast<gint32>(shown->icon->height),
                                  g_variant_new_from_bytes(G_VARIANT_TYPE("ay"), pixels, TRUE));
        }
        return g_variant_builder_end(&builder);
    }

    static GVariant* empty_pixmap() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

    // Answers from `shown` alone, without touching the model. It returns a floating value for
    // GDBus to take, or null with `error` set. With no icon shown, the object still answers: empty
    // texts, an empty pixmap and the status "Passive".
    static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* property, GError** error, gpointer data) {
        auto* core = static_cast<Core*>(data);
        const std::string name = property;
        const std::string id = core->shown ? core->shown->id : std::string();
        const std::string tooltip = core->shown ? core->shown->tooltip : std::string();
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return text_value(id);
        if (name == "Title") return text_value(tooltip);
        if (name == "Status") return g_variant_new_string(core->shown ? "Active" : "Passive");
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconPixmap") return core->pixmap();
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmap();
        if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
            name == "AttentionIconName" || name == "AttentionMovieName") {
            return g_variant_new_string("");
        }
        // The "@" entries take ready-made values; the plain "s" ones take C strings.
        if (name == "ToolTip") return g_variant_new("(s@a(iiay)@ss)", "", empty_pixmap(), text_value(tooltip), "");
        if (name == "ItemIsMenu") return g_variant_new_boolean(core->shown && core->shown->menu_on_left_click);
        if (name == "Menu") return g_variant_new_object_path(MENU_PATH);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }

    // Asks the panel to open the menu, as a click on the icon itself would.
    void request_menu() {
        emit(MENU_PATH, MENU_INTERFACE, "ItemActivationRequested", g_variant_new("(iu)", 0, 0u));
    }

    static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* core = static_cast<Core*>(data);
        const std::string name = method;
        // The menu is the icon's only action: a right click opens it, and so does a left
        // click when the icon asks for that (ItemIsMenu tells the panel the same).
        if (name == "ContextMenu" || (name == "Activate" && core->shown && core->shown->menu_on_left_click)) {
            core->request_menu();
        }
        // All four methods get an empty reply, including Scroll and SecondaryActivate, which do
        // nothing here. The caller would otherwise wait until its call timed out.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // ---- com.canonical.dbusmenu ----

    static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* property, GError** error, gpointer) {
        const std::string name = property;
        if (name == "Version") return g_variant_new_uint32(3);
        if (name == "TextDirection") return g_variant_new_string("ltr");
        if (name == "Status") return g_variant_new_string("normal");
        if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }

    const std::vector<TrayMenuRow>& menu_rows() const {
        // Static, so the reference returned stays valid when no icon is shown.
        static const std::vector<TrayMenuRow> none;
        return shown ? shown->menu : none;
    }

    // A node of the layout: (id, properties, children), children down to `depth` levels
    // (-1: all).
    GVariant* layout(const TrayMenuRow* row, int depth, const std::vector<std::string>& wanted) const {
        // A null row stands for the menu's top, whose children are the icon's own rows.
        const std::vector<TrayMenuRow>& children = row ? row->rows : menu_rows();
        GVariantBuilder below;
        g_variant_builder_init(&below, G_VARIANT_TYPE("av"));
        if (depth != 0) {
            for (const auto& child : children) {
                // A depth of 1 gives the children 0, and their own loops are skipped, so one level
                // is sent. A negative depth is passed on unchanged and ends only where the rows
                // do.
                g_variant_builder_add(&below, "v", layout(&child, depth < 0 ? depth : depth - 1, wanted));
            }
        }
        std::vector<std::pair<std::string, GVariant*>> properties;
        if (row) {
            properties = row_properties(*row);
        } else {
            properties.emplace_back("children-display", g_variant_new_string("submenu"));
        }
        // The format takes over the floating dictionary and also ends the `below` builder, so
        // neither is released here.
        return g_variant_new("(i@a{sv}av)", row ? static_cast<gint32>(row->serial) : 0,
                             property_dict(std::move(properties), wanted), &below);
    }

    // The row with this dbusmenu id; `found` false when there is none (0 is the menu's top).
    const TrayMenuRow* row_of(gint32 id, bool& found) const {
        found = id == 0;
        // Null has two meanings, which `found` tells apart: id 0 is the top, a negative id is
        // nothing. Leaving before the cast also keeps -1 from turning into the serial 4294967295.
        if (id <= 0) return nullptr;
        const TrayMenuRow* row = find_row(menu_rows(), static_cast<std::uint32_t>(id));
        found = row != nullptr;
        return row;
    }

    // A click in the panel is a click in the model, made on the main thread.
    bool clicked(gint32 id) {
        bool found = false;
        const TrayMenuRow* row = row_of(id, found);
        // The menu's top is not a row, so a click on it does nothing.
        if (!row) return false;
        // The serial is captured, not the row: `row` points into `shown`, which a refresh may
        // replace before the main loop runs this. The tray link is copied too, so the task does
        // not depend on the Core.
        main_loop.post([tray = tray, serial = row->serial] {
            // The row may have gone or been disabled since the panel drew it: nothing then.
            (void)tray.choose(serial);
        });
        return true;
    }

    // Each branch must answer the invocation exactly once, since the answer also consumes it; the
    // error paths return for that reason. Rows found here stay valid throughout, because refresh()
    // runs on this same thread and cannot come in between.
    static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* core = static_cast<Core*>(data);
        const std::string name = method;
        if (name == "GetLayout") {
            gint32 parent = 0;
            gint32 depth = -1;
            GVariant* names = nullptr;
            // "@as" hands out a reference of its own, which is released as soon as the names are
            // copied.
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
            std::vector<std::string> wanted = string_list(names);
            g_variant_unref(names);
            bool found = false;
            const TrayMenuRow* row = core->row_of(parent, found);
            // Testing `row` would not do: it is null for parent 0 as well, and that is a valid
            // request for the whole menu.
            if (!found) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no menu item %d", parent);
                return;
            }
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u@(ia{sv}av))", core->revision, core->layout(row, depth, wanted)));
        } else if (name == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(parameters, "(@ai@as)", &ids, &names);
            std::vector<std::string> wanted = string_list(names);
            g_variant_unref(names);
            std::vector<const TrayMenuRow*> rows;
            // An empty id list asks for all rows, at every level.
            if (g_variant_n_children(ids) == 0) {
                for (const auto& flat_row : flat(core->menu_rows())) rows.push_back(flat_row.row);
            } else {
                GVariantIter iter;
                g_variant_iter_init(&iter, ids);
                gint32 id = 0;
                bool found = false;
                while (g_variant_iter_next(&iter, "i", &id)) {
                    // Ids without a row are left out of the answer instead of failing the whole
                    // call; this includes 0, which has no row.
                    if (const TrayMenuRow* row = core->row_of(id, found)) rows.push_back(row);
                }
            }
            g_variant_unref(ids);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            for (const TrayMenuRow* row : rows) {
                g_variant_builder_add(&out, "(i@a{sv})", static_cast<gint32>(row->serial),
                                      property_dict(row_properties(*row), wanted));
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        } else if (name == "GetProperty") {
            gint32 id = 0;
            const gchar* property = nullptr;
            // "&s" points into `parameters`, which stays alive for the length of this handler.
            g_variant_get(parameters, "(i&s)", &id, &property);
            bool found = false;
            const TrayMenuRow* row = core->row_of(id, found);
            GVariant* value = nullptr;
            if (row) {
                for (auto& [key, held] : row_properties(*row)) {
                    // The match is kept floating for the reply to take, and every other value is
                    // freed. `value` stays null for an unknown id, for the top, and for a property
                    // the row does not have, such as the label of a separator.
                    if (key == property && !value) {
                        value = held;
                    } else {
                        g_variant_unref(g_variant_ref_sink(held));
                    }
                }
            }
            if (!value) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no property %s of menu item %d", property, id);
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        } else if (name == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
            bool found = false;
            (void)core->row_of(id, found);
            // Id 0 passes, so events about the menu as a whole are acknowledged.
            if (!found) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no menu item %d", id);
                return;
            }
            // Other event kinds for a known id are accepted without effect.
            if (std::string_view(event) == "clicked") core->clicked(id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "EventGroup") {
            GVariant* events = nullptr;
            g_variant_get(parameters, "(@a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            GVariantIter iter;
            g_variant_iter_init(&iter, events);
            gint32 id = 0;
            const gchar* event = nullptr;
            // The null places skip the data and the timestamp. `event` points into `events`, so
            // that is released only after the loop.
            while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
                bool found = false;
                (void)core->row_of(id, found);
                if (!found) {
                    // One bad id does not stop the rest. With events for rows 3 and 99, where only
                    // 3 exists, row 3 is handled and the reply lists 99.
                    g_variant_builder_add(&errors, "i", id);
                } else if (std::string_view(event) == "clicked") {
                    core->clicked(id);
                }
            }
            g_variant_unref(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        } else if (name == "AboutToShow") {
            // Changes are signalled as they happen, so there is nothing to fetch just before the
            // menu opens.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (name == "AboutToShowGroup") {
            GVariant* ids = nullptr;
            g_variant_get(parameters, "(@ai)", &ids);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            GVariantIter iter;
            g_variant_iter_init(&iter, ids);
            gint32 id = 0;
            while (g_variant_iter_next(&iter, "i", &id)) {
                bool found = false;
                (void)core->row_of(id, found);
                if (!found) g_variant_builder_add(&errors, "i", id);
            }
            g_variant_unref(ids);
            // The first array, the menus needing an update, is empty for the same reason as in
            // AboutToShow; the second lists the unknown ids.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "no method %s", method);
        }
    }
};

// Only builds the shared state. The bus and the model's observer are not touched until start().
StatusNotifierExporter::StatusNotifierExporter(MainLoop& main_loop, InMemoryTray& tray, StatusNotifierConfig config)
    : m_core(std::make_shared<Core>(main_loop, tray.link(), std::move(config))) {}

// The order matters: the observer goes first, then `stopping` turns away a notification already on
// its way, and then the thread is told to quit and joined.
StatusNotifierExporter::~StatusNotifierExporter() {
    m_core->tray.set_observer({});
    {
        auto s = m_core->schedule.lock();
        s->stopping = true;
    }
    // Taken out under the lock but joined after it is released. If start() was not called or
    // failed, there is no thread to end.
    ThreadHandle thread = m_core->thread.exchange({});
    if (!thread.joinable()) return;
    // Quit from inside the loop: a quit asked before the loop runs would be forgotten.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            static_cast<Core*>(data)->quit();
            return G_SOURCE_REMOVE;
        },
        m_core.get(), nullptr);
    // If connect() failed, no loop will run this source; run() then returns by itself, and the
    // source goes with the context. The Core pointer stays valid through the join, because m_core
    // is still held.
    g_source_attach(source, m_core->context);
    g_source_unref(source);
    (void)thread.join();
}

Status StatusNotifierExporter::start() {
    // Held until the handle is stored, so of two simultaneous calls the second one sees the thread
    // and fails.
    auto thread = m_core->thread.lock();
    if (thread->joinable()) return fail("the tray exporter runs already");
    // Watching before the thread's first reading, so no change falls between the two.
    std::weak_ptr<Core> weak = m_core;
    m_core->tray.set_observer([weak] {
        if (auto core = weak.lock()) core->schedule_refresh();
    });
    // The closure owns a reference to the Core for as long as run() lasts. Success means that the
    // thread started; a missing bus is reported later, through the log.
    auto started = spawn_thread({}, [core = m_core] { core->run(); });
    if (!started) {
        // Without a thread nothing would run the queued readings, so the observer is taken off
        // again.
        m_core->tray.set_observer({});
        return fail("tray exporter thread: " + started.error());
    }
    *thread = std::move(*started);
    return {};
}

}  // namespace qf
