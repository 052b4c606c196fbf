/*
 * Compares the stored token and deletes under one hold of SESSION_LOCK, so a newer session stored
 * under that lock is not lost; the clean-up and the effects follow its release, only when the
 * token matched.
 */
#include "account/session_end.hpp"

#include "account/pending_redemptions.hpp"
#include "account/quota.hpp"
#include "account/session_store.hpp"

namespace qf {

bool end_session(CredentialStore& store, AccountEffects& effects, std::string_view refused_token) {
    bool deleted = false;
    {
        auto guard = SESSION_LOCK.lock();  // poisoned or not, it is used
        if (stored_session_has_token(store, refused_token)) {
            delete_session(store);
            deleted = true;
        }
    }
    if (!deleted) return false;
    clear_pending_redemptions();
    clear_quota_state();
    effects.refresh_tray_account_rows();
    effects.show_not_signed_in();
    return true;
}

}  // namespace qf
