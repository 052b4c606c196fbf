#pragma once
// The environment variables the program sets for the libraries it uses (GDK, WebKit and
// the web processes, which inherit them).
//
// setenv and unsetenv may rewrite the environment while another thread reads it (libcurl,
// GLib and Xlib call getenv), so every change is made once, first thing in the process,
// before any thread starts; nothing of the program changes the environment after that.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qf {

struct EnvironmentSetting {
    std::string_view name;
    std::string_view value;
};

// What set_process_environment sets, in order.
[[nodiscard]] std::span<const EnvironmentSetting> program_environment();

// Sets each variable of program_environment that the user has not set (a value the user
// set stays), and takes the desktop's startup notification id and session autostart id
// out of the environment, as GDK would on its own thread, so that no program the program
// starts inherits them. Call it before any thread starts.
void set_process_environment();

// The startup notification id of the launcher that started the program, as it was in the
// environment; none when there was none (or set_process_environment has not run).
[[nodiscard]] std::optional<std::string> desktop_startup_id();

}  // namespace qf
