/*
 * Answers the interface's commands, mostly by composing calls to the state, account and platform
 * layers, with failures turned into translated texts or log lines. The page's start data comes
 * from ui_bundle and route_info, which read the current state afresh on every call and keep
 * nothing here. export_diagnostics runs as a chain in which the first failing step ends the
 * command. fit_signin_window checks a height before it resizes the sign-in window, then hands over
 * to centre_window for the position.
 */
#include "commands/interface_commands.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "account/report.hpp"
#include "account/sign_out.hpp"
#include "base/build_config.hpp"
#include "base/files.hpp"
#include "commands/command_messages.hpp"
#include "platform/url_opener.hpp"
#include "platform/window_host.hpp"
#include "state/folders.hpp"
#include "state/hotkey_route.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"
#include "state/settings.hpp"
#include "state/windows.hpp"

namespace qf {

namespace {

// The interface languages, each named in its own language, in the order of the locales.
constexpr std::array<std::pair<std::string_view, std::string_view>, SUPPORTED_UI_LOCALES.size()> UI_LANGUAGE_NAMES = {{
    {"zh-CN", "简体中文"},
    {"zh-TW", "繁體中文"},
    {"en", "English"},
    {"de", "Deutsch"},
    {"es", "Español"},
    {"fr", "Français"},
    {"id", "Bahasa Indonesia"},
    {"it", "Italiano"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"pt", "Português"},
    {"ru", "Русский"},
    {"th", "ไทย"},
    {"vi", "Tiếng Việt"},
}};

// Compares the two tables tag by tag during compilation, so a locale added, removed or moved in
// one table but not in the other stops the build instead of showing a wrong name.
constexpr bool names_follow_locales() {
    for (std::size_t i = 0; i < UI_LANGUAGE_NAMES.size(); ++i) {
        if (UI_LANGUAGE_NAMES[i].first != SUPPORTED_UI_LOCALES[i]) return false;
    }
    return true;
}
static_assert(names_follow_locales(), "one name per UI locale, in the same order");

// The shortest decimal form that reads back as the same number.
std::string shortest_decimal(double value) {
    // to_chars writes no terminating zero, which is why the string is built from the start and end
    // pointers.
    std::array<char, 64> text{};
    auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) return "?";
    return std::string(text.data(), end);
}

// Centres the window on its monitor (else the primary one) at `size`, in physical pixels.
void centre_window(WindowHost& windows, std::string_view label, LogicalSize size) {
    std::optional<Monitor> monitor;
    // Two layers are tested here: the query itself may fail, and a query that works may still find
    // no monitor. Either case falls through to the primary monitor.
    if (auto current = windows.current_monitor(label); current && *current) monitor = **current;
    if (!monitor) monitor = windows.primary_monitor();
    // Without a monitor there is nothing to centre on, so the window stays where it is.
    if (!monitor) return;
    const PhysicalRect& area = monitor->work_area;
    // The window's size is logical and the work area physical, so the size is scaled first. For a
    // 1920 wide area starting at x = 0, a 400 wide window at scale 1.5 takes 600 pixels and lands
    // at (1920 - 600) / 2 = 660.
    const double x = std::round(area.x + (static_cast<double>(area.width) - size.width * monitor->scale_factor) / 2);
    const double y = std::round(area.y + (static_cast<double>(area.height) - size.height * monitor->scale_factor) / 2);
    (void)windows.set_position(label, PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
}

}  // namespace

// The order of the two passes gives the overlay its precedence: a key in both catalogs is assigned
// twice and the second text stays, while a key only in the base keeps the base's text.
Json ui_strings(const UiCatalog* base, const UiCatalog* overlay) {
    Json strings = Json::object();
    if (base) {
        for (const auto& [key, text] : *base) strings[key] = text;
    }
    if (overlay) {
        for (const auto& [key, text] : *overlay) strings[key] = text;
    }
    return strings;
}

Json ui_bundle() {
    const std::string locale = current_ui_locale();
    // When the current locale is the default one, both arguments name the same catalog and the
    // second pass changes nothing.
    Json strings = ui_strings(ui_catalog(DEFAULT_UI_LOCALE), ui_catalog(locale));
    Json languages = Json::array();
    for (const auto& [tag, name] : UI_LANGUAGE_NAMES) languages.push_back(Json{{"tag", tag}, {"name", name}});
    Json bundle = Json::object();
    bundle["locale"] = locale;
    bundle["setting"] = load_settings().ui_locale;
    bundle["system"] = "system";
    bundle["languages"] = std::move(languages);
    bundle["strings"] = std::move(strings);
    return bundle;
}

Json route_info() {
    const HotkeyRoute route = hotkey_route();
    Json info = Json::object();
    info["route"] = std::string(hotkey_route_json(route));
    // True for every route except the manual one.
    info["releaseEdge"] = route != HotkeyRoute::Manual;
    info["platform"] = "windows";
    info["updaterConfigured"] = false;
    return info;
}

// The record is built in full before the disk is touched, and each failure below returns at once
// with its cause passed through export_error_to_message.
Result<std::string, std::string> export_diagnostics(App& app, const AutostartServices& autostart) {
    const std::string text = dump_pretty(diagnostic_environment_json(diagnostic_environment(app.credentials, autostart)));
    // app_data_dir refuses a relative or empty root: a file written there would land in
    // whatever folder the program was started from.
    auto dir = app_data_dir();
    if (!dir) return fail(export_error_to_message(NO_CONFIG_DIR));
    // The folder has to exist before the file is written into it, and it is created with the
    // private mode.
    if (auto made = create_dir_all(*dir, PRIVATE_DIR_MODE); !made) return fail(export_error_to_message(made.error()));
    const auto path = *dir / DIAGNOSTICS_FILE_NAME;
    if (auto written = write_file_atomic(path, text); !written) return fail(export_error_to_message(written.error()));
    return path.string();
}

void open_settings(App& app) { show_settings_window(app, std::nullopt); }

void show_signin(App& app) { show_signin_window(app); }

Result<void, std::string> sign_out(App& app) { return sign_out_session(app); }

void fit_signin_window(App& app, double height) {
    // NaN compares false with both bounds and would pass the range test, hence the separate check
    // for a finite value.
    if (!std::isfinite(height) || height < SIGNIN_HEIGHT_MIN || height > SIGNIN_HEIGHT_MAX) {
        log_line("sign-in window: ignoring implausible height " + shortest_decimal(height));
        return;
    }
    if (!app.windows.window_exists(SIGNIN_LABEL)) return;
    const LogicalSize size{SIGNIN_SIZE.width, height};
    (void)app.windows.set_inner_size(SIGNIN_LABEL, size);
    // Centring uses the size just requested, not one read back from the window, and comes last
    // because the position depends on that size.
    centre_window(app.windows, SIGNIN_LABEL, size);
}

std::string keyboard_help_url(std::string_view host) {
    return "https://" + std::string(host) + "/support.html#linux-keyboard";
}

// The command has no reply, so a browser that could not be opened leaves its trace only in the
// log.
void open_keyboard_help(App& app) {
    if (auto opened = app.url_opener.open(keyboard_help_url(build::SUPPORT_HOST)); !opened) {
        log_line("open keyboard help: " + opened.error());
    }
}

}  // namespace qf
