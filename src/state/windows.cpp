/*
 * Opens, raises and closes the settings and sign-in windows, and passes events to the settings
 * page. The window host is asked by label whether a window exists, so no window state is kept
 * here. An existing window is reused, which keeps each label to one window; otherwise the options
 * are filled in and a new one is created.
 */
#include "state/windows.hpp"

#include <string>

#include "state/i18n.hpp"
#include "state/log.hpp"

namespace qf {

std::string_view settings_section_name(SettingsSection section) {
    switch (section) {
        case SettingsSection::Account: return "account";
        case SettingsSection::Dictation: return "dictation";
        case SettingsSection::History: return "history";
        case SettingsSection::Hotkey: return "hotkey";
        case SettingsSection::General: return "general";
    }
    // Reached only by a value outside the enumerators; it falls back to the first tab.
    return "account";
}

void show_settings_window(App app, std::optional<SettingsSection> section) {
    WindowHost& windows = app.windows;
    if (windows.window_exists(SETTINGS_LABEL)) {
        // The section is switched before the window is raised. Without a section the page stays on
        // the tab it was showing.
        if (section) (void)windows.set_location_hash(SETTINGS_LABEL, settings_section_name(*section));
        (void)windows.show(SETTINGS_LABEL);
        (void)windows.unminimize(SETTINGS_LABEL);
        (void)windows.focus(SETTINGS_LABEL);
        return;
    }
    WindowOptions options;
    options.label = std::string(SETTINGS_LABEL);
    // The page starts with the section as its location hash, before its own scripts run.
    options.page = std::string(SETTINGS_PAGE);
    // For Hotkey the page becomes "settings.html#hotkey"; without a section there is no hash and
    // the page chooses where to start.
    if (section) options.page += "#" + std::string(settings_section_name(*section));
    options.title = t("window.settings");
    options.inner_size = SETTINGS_SIZE;
    options.min_inner_size = SETTINGS_MIN_SIZE;
    options.resizable = true;
    options.centered = true;
    if (auto created = windows.create_window(options); !created) log_line("settings window: " + created.error());
}

void show_signin_window(App& app) {
    WindowHost& windows = app.windows;
    if (windows.window_exists(SIGNIN_LABEL)) {
        (void)windows.show(SIGNIN_LABEL);
        (void)windows.focus(SIGNIN_LABEL);
        return;
    }
    WindowOptions options;
    options.label = std::string(SIGNIN_LABEL);
    options.page = std::string(SIGNIN_PAGE);
    options.title = t("window.signin");
    options.inner_size = SIGNIN_SIZE;
    // A fixed size needs no minimum, unlike the settings window.
    options.resizable = false;
    options.centered = true;
    if (auto created = windows.create_window(options); !created) log_line("sign-in window: " + created.error());
}

void close_signin_window(App& app) {
    if (app.windows.window_exists(SIGNIN_LABEL)) (void)app.windows.close(SIGNIN_LABEL);
}

void dispatch_settings_event(App& app, PageEvent event) {
    // An event for a closed window is dropped, not queued.
    if (app.windows.window_exists(SETTINGS_LABEL)) (void)app.windows.dispatch_page_event(SETTINGS_LABEL, event);
}

}  // namespace qf
