/*
 * Runs a private D-Bus daemon and a GDBus client whose callbacks are served by a loop thread of
 * its own. Test threads hand setup and teardown to that thread through on_loop, so GDBus binds the
 * callbacks to the peer's context. Callbacks store signals, registrations and acquired names in
 * m_state and notify; the wait methods sleep on that same state. Method calls block the calling
 * thread instead, leaving the loop free to go on recording.
 */
#include "support/bus_peer.hpp"

namespace qf::test {

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before the handlers run, so the argument
// types declared here are what become_watcher can count on when it unpacks them.
constexpr const char* WATCHER_XML = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>
)XML";

// Takes ownership of `error` and frees it, after copying its message; null is accepted and gives
// "unknown error".
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

// The daemon prints its address on descriptor 3, the number also passed to m_daemon. m_daemon is
// declared before m_address, so the program is running by the time its line is read.
PrivateBus::PrivateBus()
    : m_daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, 3),
      m_address(m_daemon.ready_line()) {}

// Recurses through containers; `value` stays the caller's, while each child fetched here is a new
// reference and is released after use. A method reply is a tuple and so becomes an array: (true,
// 'x') gives [true, "x"].
Json variant_to_json(GVariant* value) {
    switch (g_variant_classify(value)) {
        case G_VARIANT_CLASS_BOOLEAN: return Json(static_cast<bool>(g_variant_get_boolean(value)));
        case G_VARIANT_CLASS_BYTE: return Json(g_variant_get_byte(value));
        case G_VARIANT_CLASS_INT16: return Json(g_variant_get_int16(value));
        case G_VARIANT_CLASS_UINT16: return Json(g_variant_get_uint16(value));
        case G_VARIANT_CLASS_INT32: return Json(g_variant_get_int32(value));
        case G_VARIANT_CLASS_UINT32: return Json(g_variant_get_uint32(value));
        case G_VARIANT_CLASS_INT64: return Json(g_variant_get_int64(value));
        case G_VARIANT_CLASS_UINT64: return Json(g_variant_get_uint64(value));
        case G_VARIANT_CLASS_DOUBLE: return Json(g_variant_get_double(value));
        case G_VARIANT_CLASS_STRING:
        case G_VARIANT_CLASS_OBJECT_PATH:
        case G_VARIANT_CLASS_SIGNATURE: return Json(g_variant_get_string(value, nullptr));
        // The wrapper leaves no trace in the result, so a variant holding 5 gives plain 5.
        case G_VARIANT_CLASS_VARIANT: {
            GVariant* inner = g_variant_get_variant(value);
            Json out = variant_to_json(inner);
            g_variant_unref(inner);
            return out;
        }
        case G_VARIANT_CLASS_ARRAY:
            // Decided by type and not by content, so an empty a{sv} gives {} while other empty
            // arrays give []. A dictionary with non-string keys falls through and becomes an array
            // of [key, value] pairs.
            if (g_variant_type_is_subtype_of(g_variant_get_type(value), G_VARIANT_TYPE("a{s*}"))) {
                Json out = Json::object();
                for (gsize i = 0; i < g_variant_n_children(value); ++i) {
                    GVariant* entry = g_variant_get_child_value(value, i);
                    GVariant* key = g_variant_get_child_value(entry, 0);
                    GVariant* item = g_variant_get_child_value(entry, 1);
                    out[g_variant_get_string(key, nullptr)] = variant_to_json(item);
                    g_variant_unref(item);
                    g_variant_unref(key);
                    g_variant_unref(entry);
                }
                return out;
            }
            [[fallthrough]];
        case G_VARIANT_CLASS_TUPLE:
        case G_VARIANT_CLASS_DICT_ENTRY:
        // A maybe counts as a container of zero or one child: nothing gives [] and just 5 gives
        // [5].
        case G_VARIANT_CLASS_MAYBE: {
            Json out = Json::array();
            for (gsize i = 0; i < g_variant_n_children(value); ++i) {
                GVariant* child = g_variant_get_child_value(value, i);
                out.push_back(variant_to_json(child));
                g_variant_unref(child);
            }
            return out;
        }
        case G_VARIANT_CLASS_HANDLE: return Json(g_variant_get_handle(value));
    }
    return Json(nullptr);
}

// Connects first and starts the loop thread only if that worked. After a failure there is no
// context or thread, so connected() must be checked before using anything that goes through
// on_loop.
BusPeer::BusPeer(const std::string& address) {
    GError* error = nullptr;
    // The message-bus flag makes GDBus say Hello and obtain a unique name, without which the
    // daemon would not route messages for this client.
    m_connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!m_connection) {
        (void)take_error(error);
        return;
    }
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    m_thread = std::thread([this] {
        // GDBus delivers callbacks to the context that is the thread's default when they are
        // registered, so this must be pushed before any job runs.
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        g_main_context_pop_thread_default(m_context);
    });
    on_loop([this] {
        // The null filters match every sender, interface, member, path and first argument.
        m_subscription = g_dbus_connection_signal_subscribe(
            m_connection, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface, const gchar* member,
               GVariant* args, gpointer data) {
                auto* peer = static_cast<BusPeer*>(data);
                auto state = peer->m_state.lock();
                state->signals.push_back(Signal{sender ? sender : "", path, interface, member, variant_to_json(args)});
                peer->m_state.notify_all();
            },
            this, nullptr);
    });
}

// Undoes the registrations on the loop thread, stops the loop, and only then releases what the
// thread was using. Ids of zero mean never registered or already given up, and are skipped.
BusPeer::~BusPeer() {
    if (!m_connection) return;
    on_loop([this] {
        if (m_watcher_owner) g_bus_unown_name(m_watcher_owner);
        if (m_watcher_object) g_dbus_connection_unregister_object(m_connection, m_watcher_object);
        if (m_silent_owner) g_bus_unown_name(m_silent_owner);
        if (m_silent_filter) g_dbus_connection_remove_filter(m_connection, m_silent_filter);
        g_dbus_connection_signal_unsubscribe(m_connection, m_subscription);
        g_main_loop_quit(m_loop);
    });
    // Joining comes before the unrefs because the thread still uses the loop and context until it
    // returns.
    m_thread.join();
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
    if (m_watcher_node) g_dbus_node_info_unref(m_watcher_node);
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

// Queues a pointer to a job on the caller's stack and blocks until the loop thread has run it.
// `fn` runs with m_jobs locked, so it must not call on_loop itself, and neither may any callback
// on that thread: it would be waiting for itself.
void BusPeer::on_loop(const std::function<void()>& fn) {
    Job job{&fn};
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* peer = static_cast<BusPeer*>(data);
            // Told under the lock: a caller drops its job as soon as it sees it done.
            auto jobs = peer->m_jobs.lock();
            // One pass runs all queued jobs. If two callers queue A and B, the first source may
            // run both, and the second then finds an empty list and does nothing.
            for (Job* pending : *jobs) {
                (*pending->fn)();
                pending->done = true;
            }
            jobs->clear();
            peer->m_jobs.notify_all();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // The lock is held from here until the wait, so the callback cannot look at the list before
    // the job is in it.
    auto jobs = m_jobs.lock();
    jobs->push_back(&job);
    g_source_attach(source, m_context);
    // The context keeps its own reference to the attached source.
    g_source_unref(source);
    jobs.wait([&](const std::vector<Job*>&) { return job.done; });
}

// Blocks the calling thread for at most 10 seconds. The result is the whole reply tuple as an
// array, so a single return value sits at index 0, and a method that returns nothing gives [].
Result<Json> BusPeer::call(const std::string& destination, const std::string& path, const std::string& interface,
                           const std::string& method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(m_connection, destination.c_str(), path.c_str(), interface.c_str(),
                                                  method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                                                  nullptr, &error);
    if (!reply) return fail(take_error(error));
    Json out = variant_to_json(reply);
    g_variant_unref(reply);
    return out;
}

Result<Json> BusPeer::property(const std::string& destination, const std::string& path, const std::string& interface,
                               const std::string& name) {
    auto reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface.c_str(), name.c_str()));
    if (!reply) return reply;
    // Get replies with one variant, which variant_to_json has already unwrapped, so element 0 is
    // the property's value itself.
    return (*reply)[0];
}

bool BusPeer::name_has_owner(const std::string& name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      g_variant_new("(s)", name.c_str()));
    // A failed call also reads as false, not just a name without an owner.
    return reply && (*reply)[0].get<bool>();
}

std::vector<BusPeer::Signal> BusPeer::signals() {
    auto state = m_state.lock();
    return state->signals;
}

// `done` is evaluated while m_state is locked, so it should look only at the vector it is given
// and not call back into the peer.
bool BusPeer::wait_for_signals(const std::function<bool(const std::vector<Signal>&)>& done,
                               std::chrono::milliseconds timeout) {
    return m_state.lock().wait_for(timeout, [&](const State& s) { return done(s.signals); });
}

std::optional<BusPeer::Signal> BusPeer::wait_for_signal(const std::function<bool(const Signal&)>& wanted,
                                                        std::chrono::milliseconds timeout) {
    std::optional<Signal> found;
    auto state = m_state.lock();
    (void)state.wait_for(timeout, [&](const State& s) {
        // Searches from the oldest signal each time. One recorded before the call therefore counts
        // at once, and a repeated call with the same condition returns the same signal again.
        for (const auto& signal : s.signals) {
            if (wanted(signal)) {
                found = signal;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Registers the object before asking for the name, so whoever sees the name appear can already
// call it. The parsed XML is kept for a later call and freed in the destructor.
bool BusPeer::become_watcher() {
    on_loop([this] {
        if (!m_watcher_node) m_watcher_node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
               GDBusMethodInvocation* invocation, gpointer data) {
                auto* peer = static_cast<BusPeer*>(data);
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    g_variant_get(args, "(&s)", &service);
                    // The item is recorded before the reply goes out, so a client that has its
                    // answer is already in registered_items(). `service` only borrows from `args`,
                    // and the string built from it is the copy that lasts.
                    auto state = peer->m_state.lock();
                    state->registered.emplace_back(service);
                    peer->m_state.notify_all();
                }
                // Both methods get an empty reply; RegisterStatusNotifierHost leaves no record.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
               gpointer) -> GVariant* {
                if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
                // The other readable property is IsStatusNotifierHostRegistered, reported as true.
                return g_variant_new_boolean(TRUE);
            },
            nullptr,
            {}};
        m_watcher_object = g_dbus_connection_register_object(
            m_connection, "/StatusNotifierWatcher", m_watcher_node->interfaces[0], &vtable, this, nullptr, nullptr);
    });
    return own_name(WATCHER_NAME, m_watcher_owner);
}

void BusPeer::stop_being_watcher() {
    on_loop([this] {
        if (m_watcher_object) g_dbus_connection_unregister_object(m_connection, m_watcher_object);
        m_watcher_object = 0;
    });
    give_up_name(WATCHER_NAME, m_watcher_owner);
}

bool BusPeer::own_name_silently(const std::string& name) {
    // Kept because stop_being_silent takes no name and needs to know which one to release.
    m_silent_name = name;
    // The filter goes in before the name is requested, so no call sent to the name can slip
    // through and be answered.
    on_loop([this] {
        // Every method call to this peer is dropped before anything could answer it.
        m_silent_filter = g_dbus_connection_add_filter(
            m_connection,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
                // Only incoming calls are dropped; replies and signals still pass, so this peer
                // can make calls of its own meanwhile.
                if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                    // Filters run on GDBus's worker thread and not on the loop thread, which is
                    // why the counter is atomic.
                    ++static_cast<BusPeer*>(data)->m_unanswered_calls;
                    // The filter owns the message it is given, so dropping it means releasing it
                    // here and returning null.
                    g_object_unref(message);
                    return nullptr;
                }
                return message;
            },
            this, nullptr);
    });
    return own_name(m_silent_name, m_silent_owner);
}

void BusPeer::stop_being_silent() {
    on_loop([this] {
        if (m_silent_filter) g_dbus_connection_remove_filter(m_connection, m_silent_filter);
        m_silent_filter = 0;
    });
    give_up_name(m_silent_name, m_silent_owner);
}

// If someone else holds the name, the request waits in the bus's queue and this returns false
// after 10 seconds. `owner` is still set then, so the request can be withdrawn with give_up_name.
bool BusPeer::own_name(const std::string& name, guint& owner) {
    on_loop([&] {
        owner = g_bus_own_name_on_connection(
            m_connection, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar* acquired, gpointer data) {
                auto* peer = static_cast<BusPeer*>(data);
                auto state = peer->m_state.lock();
                state->named.insert(acquired);
                peer->m_state.notify_all();
            },
            nullptr, this, nullptr);
    });
    return m_state.lock().wait_for(std::chrono::seconds(10), [&](const State& s) { return s.named.contains(name); });
}

void BusPeer::give_up_name(const std::string& name, guint& owner) {
    on_loop([&] {
        if (owner) g_bus_unown_name(owner);
        owner = 0;
    });
    {
        // Forgetting the name makes a later own_name wait for a new acquisition instead of finding
        // the old one. The lock ends with this block, before the slow polling below.
        auto state = m_state.lock();
        state->named.erase(name);
    }
    // Releasing a name is asynchronous, so the bus is asked until it reports no owner, at most
    // 1000 times with 5 ms between, about 5 seconds of sleep.
    for (int i = 0; i < 1000 && name_has_owner(name); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<std::string> BusPeer::registered_items() {
    auto state = m_state.lock();
    return state->registered;
}

// `count` covers registrations since the peer was created, as nothing clears the list. On timeout
// the shorter list is returned, so callers should check its size.
std::vector<std::string> BusPeer::wait_for_registrations(std::size_t count, std::chrono::milliseconds timeout) {
    auto state = m_state.lock();
    (void)state.wait_for(timeout, [&](const State& s) { return s.registered.size() >= count; });
    return state->registered;
}

}  // namespace qf::test
