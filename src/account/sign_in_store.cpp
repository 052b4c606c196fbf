/*
 * Ties the history claim and the session write of a sign-in into one unit. The claim comes first,
 * and its result is later reverted or settled, depending on the write. SIGN_IN_LOCK spans all of
 * it.
 */
#include "account/sign_in_store.hpp"

#include "state/history_owner.hpp"
#include "state/log.hpp"

namespace qf {

Guarded<std::monostate> SIGN_IN_LOCK;

namespace {
Guarded<std::function<void(const Session&)>> g_store_hook;
}  // namespace

void set_sign_in_store_hook_for_test(std::function<void(const Session&)> hook) {
    g_store_hook.set(std::move(hook));
}

Result<void, AppError> record_history_owner(CredentialStore& store, const Session& session) {
    auto sign_in = SIGN_IN_LOCK.lock();  // poisoned or not, it is used
    auto claim = claim_history_owner(session.user_id);
    if (!claim) return fail(error_with_key("error.local_storage", claim.error()));
    if (auto hook = g_store_hook.copy()) hook(session);
    Status stored;
    {
        // The block ends SESSION_LOCK with the write, so nobody waits on it during the revert or
        // settle below.
        auto guard = SESSION_LOCK.lock();  // poisoned or not, it is used
        stored = store_session(store, session);
    }
    if (!stored) {
        if (auto reverted = revert_history_claim(*claim); !reverted) {
            log_line("history not restored after a failed sign-in: " + reverted.error());
        }
        return fail(error_with_key("error.credential_store", stored.error()));
    }
    // The session is already stored here, so a failed cleanup is logged and the sign-in still
    // succeeds.
    if (auto settled = settle_history_claim(*claim); !settled) {
        log_line("set-aside history not deleted after sign-in: " + settled.error());
    }
    return {};
}

}  // namespace qf
