#pragma once
// The tray in the desktop's panel: the first icon of the in-memory tray exported on the
// session bus as a StatusNotifierItem, with its menu as a com.canonical.dbusmenu, and
// registered with the panel's org.kde.StatusNotifierWatcher.
//
// The exporter is a view of the model: every change of the model, from whatever thread,
// is read back and announced (LayoutUpdated for rows added, removed or moved,
// ItemsPropertiesUpdated for texts, marks and enabled states, NewToolTip and NewIcon), and
// a row chosen in the panel is chosen in the model on the main thread, so the menu-event
// handler runs there as for every other click. Its D-Bus side runs on a GLib main loop of
// its own thread: nothing there waits for the main thread.
//
// Without a session bus, or while no watcher is on the bus, the icon is not shown and the
// program runs on; the exporter says so once, and registers as soon as a watcher appears.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/linux/tray.hpp"

namespace qf {

class MainLoop;

struct StatusNotifierConfig {
    // The bus to export on, as a D-Bus address; none: the session bus.
    std::optional<std::string> bus_address;
    // Told, once each, why the panel does not show the icon: no bus, no watcher, a watcher
    // that refused it, a bus name that could not be had.
    std::function<void(std::string_view)> log;
};

class StatusNotifierExporter {
public:
    StatusNotifierExporter(MainLoop& main_loop, InMemoryTray& tray, StatusNotifierConfig config = {});
    // Stops its thread and leaves the bus (the icon goes from the panel).
    ~StatusNotifierExporter();
    StatusNotifierExporter(const StatusNotifierExporter&) = delete;
    StatusNotifierExporter& operator=(const StatusNotifierExporter&) = delete;

    // Starts the exporter's thread, which connects and shows the first icon whenever there
    // is one. Fails only when the thread cannot be made (or it runs already); a missing bus
    // or panel is no failure here.
    [[nodiscard]] Status start();

    struct Core;  // shared with the exporter's thread

private:
    std::shared_ptr<Core> m_core;
};

}  // namespace qf
