#include "surface/tray.hpp"

#include <cstdlib>

#include "state/app.hpp"
#include "surface/app_context.hpp"
#include "state/i18n.hpp"
#include "base/build_config.hpp"
#include "platform/main_loop.hpp"
#include "platform/tray.hpp"

namespace qf {

Status build_tray_menu(App& app) {
    // The menu holds the quit row; the account, language and hint rows join it as
    // their features arrive.
    auto quit = TRY(app.tray.create_item({"quit", t("tray.quit"), true}));
    auto menu = TRY(app.tray.create_menu({quit}));

    auto rgba = window_icon_rgba_256();
    RgbaImage icon{256, 256, std::vector<std::uint8_t>(rgba.begin(), rgba.end())};
    app.tray.set_menu_event_handler([&app](const std::string& id) { on_tray_menu_event(app, id); });
    return app.tray.create_tray_icon({TRAY_ICON_ID, build::PRODUCT_NAME, std::move(icon), menu, true});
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
}

}  // namespace qf
