#include "account/quota_notice.hpp"

#include "account/account_effects.hpp"
#include "account/session_store.hpp"
#include "state/windows.hpp"

namespace qf {

void notify_quota_changed(App& app) {
    dispatch_settings_event(app, PageEvent::QuotaChanged);
    if (auto session = load_valid_session(app.credentials)) {
        app.account_effects.start_tray_quota_refresh(*session);
    } else {
        app.account_effects.refresh_tray_account_rows();
    }
}

}  // namespace qf
