#pragma once
// The commands every page starts with (its language and texts, the talk key's route), the
// diagnostics export, and the small window commands.

#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "state/app.hpp"
#include "state/autostart.hpp"
#include "state/i18n.hpp"

namespace qf {

inline constexpr const char* DIAGNOSTICS_FILE_NAME = "diagnostics.json";
// Heights the sign-in page may ask for, in logical pixels.
inline constexpr double SIGNIN_HEIGHT_MIN = 200;
inline constexpr double SIGNIN_HEIGHT_MAX = 900;

// Every text of `base` (the zh-CN catalog), each replaced or joined by the text of
// `overlay` (the current locale's); a missing catalog adds nothing.
[[nodiscard]] Json ui_strings(const UiCatalog* base, const UiCatalog* overlay);

// `ui_bundle`: {locale, setting, system: "system", languages: [{tag, name}] x 14, strings}:
// the current UI locale, the stored ui_locale choice, and every text of the zh-CN catalog
// overlaid by the current locale's.
[[nodiscard]] Json ui_bundle();

// `route_info`: {route, releaseEdge, platform, updaterConfigured}.
[[nodiscard]] Json route_info();

// `export_diagnostics`: writes the diagnostics record, pretty-printed, atomically to
// diagnostics.json in the app-data folder and answers with its full path. No app-data
// folder (none, or a relative or empty root), or a folder or file that cannot be written:
// "general.export_failed", logged with the cause.
[[nodiscard]] Result<std::string, std::string> export_diagnostics(App& app, const AutostartServices& autostart);

// `open_settings`: the settings window, raised or created.
void open_settings(App& app);

// `show_signin`: the sign-in window, raised or created.
void show_signin(App& app);

// `sign_out`: sign_out_session; its translated text when the session could not be deleted.
[[nodiscard]] Result<void, std::string> sign_out(App& app);

// `fit_signin_window`: a height of 200 to 900 makes the sign-in window (when it exists)
// 400 wide and that tall, centred on its monitor; any other value is logged as "sign-in
// window: ignoring implausible height <value>" and changes nothing.
void fit_signin_window(App& app, double height);

// `open_keyboard_help`: the support site's keyboard page in the browser; a failure is only
// logged ("open keyboard help: <cause>").
void open_keyboard_help(App& app);

// The keyboard help page's address on the support site `host`.
[[nodiscard]] std::string keyboard_help_url(std::string_view host);

}  // namespace qf
