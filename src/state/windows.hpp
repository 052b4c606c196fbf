#pragma once
// The settings and sign-in windows: each one window with a fixed label, made on demand and
// destroyed when the user closes it; and the DOM events the core dispatches into the
// settings page.
//
// The core never hands a page script text: a section reaches the page as its location hash
// and an event as one of the window host's fixed page events, which the host dispatches as
// window.dispatchEvent(new Event('<name>')).

#include <optional>
#include <string_view>

#include "platform/window_host.hpp"
#include "state/app.hpp"

namespace qf {

inline constexpr std::string_view SETTINGS_LABEL = "settings";
inline constexpr std::string_view SETTINGS_PAGE = "settings.html";
inline constexpr LogicalSize SETTINGS_SIZE{760, 460};
inline constexpr LogicalSize SETTINGS_MIN_SIZE{680, 420};

inline constexpr std::string_view SIGNIN_LABEL = "signin";
inline constexpr std::string_view SIGNIN_PAGE = "signin.html";
inline constexpr LogicalSize SIGNIN_SIZE{400, 476};

// The tabs of the settings page; a section is always one of these, never outside text.
enum class SettingsSection { Account, Dictation, History, Hotkey, General };
// "account", "dictation", "history", "hotkey", "general".
[[nodiscard]] std::string_view settings_section_name(SettingsSection section);

// Raises the settings window (shown, restored from minimized and focused, each attempted
// whatever the others did), switching it to `section` when one is given; or creates it at
// its size, centred, starting at the section. A creation failure is logged as
// "settings window: <cause>"; nothing reaches the caller. Takes its own copy of the handle.
void show_settings_window(App app, std::optional<SettingsSection> section);

// Shows and focuses the sign-in window (not restored from minimized), or creates it; a
// creation failure is logged as "sign-in window: <cause>".
void show_signin_window(App& app);

// Asks the sign-in window to close when it exists; a failure is ignored.
void close_signin_window(App& app);

// Dispatches the event in the settings page when that window exists; a failure is ignored.
void dispatch_settings_event(App& app, PageEvent event);

}  // namespace qf
