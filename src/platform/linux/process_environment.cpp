#include "platform/linux/process_environment.hpp"

#include <array>
#include <cstdlib>

#include "base/no_destructor.hpp"

namespace qf {

namespace {

constexpr std::array<EnvironmentSetting, 4> SETTINGS{{
    // Nothing of the program draws with GL: GDK would otherwise load the display's GL driver
    // as it opens the display, to choose its visuals.
    {"GDK_GL", "disable"},
    // The pages are small and still: they draw in memory, without compositing. Without this
    // WebKit would try a GL context of GDK's for its first view (which GDK_GL refuses) and
    // warn that it could not.
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    // The web and network processes run under memory-pressure limits of the window host's;
    // WebKit's own watch of the whole system's memory would read /proc every few seconds.
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
    // The pages' scripts are small and run on events: the interpreter serves them, and the
    // web process keeps no executable memory for compiled code (about 9 MiB of it idle).
    {"JSC_useJIT", "false"},
}};

constexpr const char* STARTUP_ID = "DESKTOP_STARTUP_ID";
// Only a session-managed program answers to it; GDK drops it too.
constexpr const char* AUTOSTART_ID = "DESKTOP_AUTOSTART_ID";

// Written once before any thread starts; read-only afterwards.
NoDestructor<std::optional<std::string>> g_startup_id;

}  // namespace

std::span<const EnvironmentSetting> program_environment() { return SETTINGS; }

void set_process_environment() {
    for (const EnvironmentSetting& setting : SETTINGS) {
        (void)::setenv(std::string(setting.name).c_str(), std::string(setting.value).c_str(), 0);
    }
    if (const char* id = std::getenv(STARTUP_ID); id && *id) *g_startup_id = std::string(id);
    (void)::unsetenv(STARTUP_ID);
    (void)::unsetenv(AUTOSTART_ID);
}

std::optional<std::string> desktop_startup_id() { return *g_startup_id; }

}  // namespace qf
