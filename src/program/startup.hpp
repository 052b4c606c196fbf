#pragma once
// Start-up: from the executable's entry to the running event loop.
//
// run computes the package identity, runs the duplicate-install check when packaged, then
// assembles the application in a fixed order (URL opener, single instance, round state,
// IPC handler, global hotkey, setup), builds the generated configuration on a thread with
// an 8 MiB stack, starts the services in that order (a later launch hands over and ends
// there) and gives the main thread to the event loop, whose first act is the setup step.

#include <cstddef>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "surface/app_context.hpp"
#include "state/package.hpp"
#include "base/result.hpp"
#include "platform/hotkey.hpp"
#include "platform/single_instance.hpp"
#include "platform/window_host.hpp"

namespace qf {

struct App;

inline constexpr std::size_t CONFIG_THREAD_STACK_BYTES = 8 * 1024 * 1024;

// What start-up registers, and the configuration step; program_steps gives the program's own.
struct StartupSteps {
    // Runs on the configuration thread.
    std::function<AppContext()> generate_context;
    std::size_t config_stack_bytes = CONFIG_THREAD_STACK_BYTES;
    // A later launch's argument list (program path first) and working folder, on the main thread.
    std::function<void(App&, const std::vector<std::string>& args, const std::string& working_dir)>
        on_second_instance;
    std::function<bool(App&, InvokeRequest)> invoke_handler;
    std::function<void(App&, const Hotkey&, HotkeyState)> on_global_shortcut;
    // Once, on the main thread, when the event loop is ready; an error stops the program.
    std::function<Status(App&)> setup_app;
    // Starts the window host with the configuration's pages, last of the services (a later
    // launch never gets here); an error stops the program. Empty: the host needs no start.
    // The host may keep the configuration for as long as it serves.
    std::function<Status(std::shared_ptr<const AppContext>)> start_windows;
    // Once this launch is the running instance (a later launch that hands over keeps the
    // system's default and ends at once when told to): from then on a request of the system
    // to end the program ends it through the event loop, as the tray's quit does. A failure
    // is logged and the program runs on. Empty: not watched.
    std::function<Status()> watch_termination;
    // Once this launch is the running instance, with the hotkey handler in place: starts
    // what reaches the desktop (the talk key's grab on the display, the tray in the panel).
    // What is missing there is logged and the program runs on. Empty: nothing to start.
    std::function<void()> start_desktop;
};

[[nodiscard]] StartupSteps program_steps();

// Builds the generated configuration on a thread of its own with the given stack and
// waits for it. The error is the text the program stops with.
[[nodiscard]] Result<AppContext> build_configuration(const std::function<AppContext()>& generate,
                                                     std::size_t stack_bytes);

// The stack size the last configuration thread ran with, as it saw it; 0 before one ran.
[[nodiscard]] std::size_t configuration_thread_stack_bytes();

// The duplicate-install check runs only for an identity that holds a package name.
void check_install(const PackageIdentity& identity, const std::function<void()>& check_website_copy);

// Assembles, builds and runs the application for this launch on `services` (made before,
// idle until start-up starts them; the round state at its starting values, outliving every
// task and stream that reaches it). Returns the event loop's exit code, or 0 once a later
// launch has handed over. A start-up failure ends the process with exit code 101 (fatal_stop).
[[nodiscard]] int run_application(const App& services, SingleInstance& single_instance, const Launch& self,
                                  StartupSteps steps);

// How this launch was asked to run. "--test-control=PATH" turns on the test-control
// channel, whose address and token go to the file PATH; the talk key is then the channel's
// to press, unless "--x11-hotkey" asks for the display's real keyboard (a test then presses
// real keys). Without the channel the talk key is always the display's. The same holds for
// the paste's clipboard, keys and foreground window: in test mode the display's only with
// "--x11-paste" (otherwise they are not available and a paste fails). Likewise the windows:
// with the channel a test opens the pages in its own browser, unless "--x11-windows" asks
// for the display's windows; without it they are the display's whenever there is one.
// "--service=FILE" points a program in test mode at another service (read_service_file);
// without the channel it is ignored, so no command line moves a user's program elsewhere.
struct StartupOptions {
    std::optional<std::filesystem::path> test_control_handover;
    bool x11_hotkey = false;   // only ever set together with test_control_handover
    bool x11_paste = false;    // likewise
    bool x11_windows = false;  // likewise
    std::optional<std::filesystem::path> service_file;  // likewise
    // Likewise: the paste's pause between its clipboard write and its keys, lengthened so a
    // test can act within it ("--paste-pause-ms=N", at most a minute).
    std::optional<std::chrono::milliseconds> paste_pause;
};
[[nodiscard]] StartupOptions parse_startup_options(const std::vector<std::string>& args);

// The program, from main.
[[nodiscard]] int run(int argc, char** argv);

}  // namespace qf
