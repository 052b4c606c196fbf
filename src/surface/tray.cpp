#include "surface/tray.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "account/account_effects.hpp"
#include "account/quota_notice.hpp"
#include "base/build_config.hpp"
#include "base/guarded.hpp"
#include "platform/main_loop.hpp"
#include "platform/tray.hpp"
#include "round/round_state.hpp"
#include "state/app.hpp"
#include "state/i18n.hpp"
#include "state/languages.hpp"
#include "state/log.hpp"
#include "surface/app_context.hpp"

namespace qf {

namespace {

// How long a failed output-language choice stays on the HUD.
constexpr std::chrono::milliseconds LANGUAGE_FAILURE_HOLD{3000};

// The rows whose texts follow the UI locale. Held only to copy the handles out; never
// together with another lock.
struct TrayHandles {
    const TrayService* tray = nullptr;  // the service the rows belong to
    std::shared_ptr<MenuItem> quit;
};
Guarded<TrayHandles> TRAY_HANDLES;

void choose_output_language_from_menu(App& app, std::string_view tag) {
    auto chosen = set_output_language(
        tag, output_language_effects(app.windows, [&app] { retitle_tray_menu(app); }));
    if (chosen) return;
    // The check marks go back to the stored choice.
    retitle_tray_menu(app);
    const std::string text = output_language_failure_text(chosen.error());
    const std::string cause = chosen.error().kind == OutputLanguageError::Kind::NotSaved
                                  ? chosen.error().cause
                                  : "language unavailable: " + std::string(tag);
    hud_show(app);
    fail_round(app, text, cause, LANGUAGE_FAILURE_HOLD);
}

}  // namespace

Status build_tray_menu(App& app) {
    // The menu holds the quit row; the account, language and hint rows join it as
    // their features arrive.
    auto quit = TRY(app.tray.create_item({"quit", t("tray.quit"), true}));
    auto menu = TRY(app.tray.create_menu({quit}));

    auto rgba = window_icon_rgba_256();
    RgbaImage icon{256, 256, std::vector<std::uint8_t>(rgba.begin(), rgba.end())};
    app.tray.set_menu_event_handler([&app](const std::string& id) { on_tray_menu_event(app, id); });
    TRY(app.tray.create_tray_icon({TRAY_ICON_ID, build::PRODUCT_NAME, std::move(icon), menu, true}));
    {
        auto handles = TRAY_HANDLES.lock();
        handles->tray = &app.tray;
        handles->quit = quit;
    }
    return {};
}

void retitle_tray_menu(App& app) {
    std::shared_ptr<MenuItem> quit;
    {
        auto handles = TRAY_HANDLES.lock();
        if (!handles.poisoned() && handles->tray == &app.tray) quit = handles->quit;
    }
    if (!quit) return;  // no tray yet
    if (!quit->set_text(t("tray.quit"))) log_line("tray menu retitle incomplete");
    app.account_effects.refresh_tray_account_rows();
    notify_quota_changed(app);
}

void on_tray_menu_event(App& app, const std::string& id) {
    if (id == "quit") {
        if (app.main_loop.running()) {
            app.main_loop.request_exit(0);
            return;
        }
        // No loop to take the request: let go of the icon and end here.
        app.tray.remove_tray_icon(TRAY_ICON_ID);
        std::_Exit(0);
    }
    if (std::string_view(id).starts_with(LANGUAGE_ITEM_PREFIX)) {
        choose_output_language_from_menu(app, std::string_view(id).substr(LANGUAGE_ITEM_PREFIX.size()));
    }
}

}  // namespace qf
