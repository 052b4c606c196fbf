/*
 * Passes a possible quota change on to the settings page and then to the tray, where the stored
 * session decides between starting a refresh and fitting the signed-out rows.
 */
#include "account/quota_notice.hpp"

#include "account/account_effects.hpp"
#include "account/session_store.hpp"
#include "state/windows.hpp"

namespace qf {

void notify_quota_changed(App& app) { notify_quota_changed(app, load_valid_session(app.credentials)); }

void notify_quota_changed(App& app, const std::optional<Session>& valid_session) {
    dispatch_settings_event(app, PageEvent::QuotaChanged);
    if (valid_session) {
        app.account_effects.start_tray_quota_refresh(*valid_session);
    } else {
        app.account_effects.fit_tray_account_rows(SignedIn::No);
    }
}

}  // namespace qf
