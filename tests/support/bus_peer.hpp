#pragma once
// A D-Bus session of a test's own, and a client on it that plays the desktop's side: it
// calls methods, reads properties, records every signal, and can stand in for the panel's
// org.kde.StatusNotifierWatcher.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "support/subprocess.hpp"

namespace qf::test {

// A message bus daemon no other test shares; ended on drop.
class PrivateBus {
public:
    PrivateBus();
    // The bus's address; empty when the daemon did not start.
    [[nodiscard]] const std::string& address() const { return m_address; }

private:
    BackgroundProgram m_daemon;
    std::string m_address;
};

// A GVariant as JSON: tuples and arrays as arrays, a{s...} as objects, variants as their
// content, numbers, booleans and texts as such.
[[nodiscard]] Json variant_to_json(GVariant* value);

class BusPeer {
public:
    explicit BusPeer(const std::string& address);
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    [[nodiscard]] bool connected() const { return m_connection != nullptr; }

    // Calls the method and waits for its reply. `args` is a (floating) tuple or null. A name
    // no one holds is an error: the bus is not asked to start a service for it.
    [[nodiscard]] Result<Json> call(const std::string& destination, const std::string& path,
                                    const std::string& interface, const std::string& method, GVariant* args);
    // org.freedesktop.DBus.Properties.Get.
    [[nodiscard]] Result<Json> property(const std::string& destination, const std::string& path,
                                        const std::string& interface, const std::string& name);
    // Whether someone holds the name.
    [[nodiscard]] bool name_has_owner(const std::string& name);

    struct Signal {
        std::string sender;
        std::string path;
        std::string interface;
        std::string member;
        Json args;
    };
    // Every signal seen so far, in arrival order.
    [[nodiscard]] std::vector<Signal> signals();
    // Waits (at most `timeout`) until `done` holds for the signals seen so far.
    [[nodiscard]] bool wait_for_signals(const std::function<bool(const std::vector<Signal>&)>& done,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits (at most `timeout`) for a signal for which `wanted` holds; returns it.
    [[nodiscard]] std::optional<Signal> wait_for_signal(const std::function<bool(const Signal&)>& wanted,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Owns org.kde.StatusNotifierWatcher and serves its RegisterStatusNotifierItem, which
    // records the service names given; returns once the name is held.
    [[nodiscard]] bool become_watcher();
    // Gives the name up again; returns once the bus has let it go.
    void stop_being_watcher();
    [[nodiscard]] std::vector<std::string> registered_items();

    // Owns `name` and answers no method call made to this peer, as a service stuck on
    // something that never comes; returns once the name is held. One name at a time.
    [[nodiscard]] bool own_name_silently(const std::string& name);
    // Gives the name up and answers calls again; returns once the bus has let it go.
    void stop_being_silent();
    // How many method calls this peer has left unanswered so far.
    [[nodiscard]] std::size_t unanswered_calls() const { return m_unanswered_calls.load(); }
    // Waits until `count` registrations have arrived in all; returns them.
    [[nodiscard]] std::vector<std::string> wait_for_registrations(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    struct State {
        std::vector<Signal> signals;
        std::vector<std::string> registered;
        std::set<std::string> named;  // the names the bus gave this peer
    };

    // Runs `fn` on the peer's loop thread and waits for it.
    void on_loop(const std::function<void()>& fn);
    // Asks the bus for `name` (its request id in `owner`); true once the bus gave it.
    [[nodiscard]] bool own_name(const std::string& name, guint& owner);
    // Gives the name up; returns once the bus has let it go.
    void give_up_name(const std::string& name, guint& owner);

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
    GDBusNodeInfo* m_watcher_node = nullptr;
    guint m_subscription = 0;
    guint m_watcher_owner = 0;
    guint m_watcher_object = 0;
    guint m_silent_owner = 0;
    guint m_silent_filter = 0;
    std::string m_silent_name;
    std::atomic<std::size_t> m_unanswered_calls{0};
    Guarded<State> m_state;
    // What on_loop's callers wait for, handed over under this lock rather than through
    // GLib's sources alone, whose locks the thread sanitizer cannot see.
    struct Job {
        const std::function<void()>* fn;
        bool done = false;
    };
    Guarded<std::vector<Job*>> m_jobs;
    std::thread m_thread;
};

}  // namespace qf::test
