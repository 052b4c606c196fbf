#include "account/sign_in_store.hpp"

#include "state/history.hpp"
#include "state/history_owner.hpp"
#include "state/log.hpp"

namespace qf {

Result<void, AppError> record_history_owner(CredentialStore& store, const Session& session) {
    bool marker_rewritten = false;
    {
        // Held across the read and the step so that the two see the same marker.
        auto history = lock_history();
        const auto previous = read_history_owner();
        if (auto claimed = claim_history_owner(session.user_id); !claimed) {
            return fail(error_with_key("error.local_storage", claimed.error()));
        }
        marker_rewritten = !session.user_id.empty() && previous != history_owner_marker(session.user_id) &&
                           read_history_owner() == history_owner_marker(session.user_id);
    }
    Status stored;
    {
        auto guard = SESSION_LOCK.lock();  // poisoned or not, it is used
        stored = store_session(store, session);
    }
    if (!stored) {
        if (marker_rewritten) {
            if (auto forgot = forget_history_owner(); !forgot) log_line("history owner not forgotten: " + forgot.error());
        }
        return fail(error_with_key("error.credential_store", stored.error()));
    }
    return {};
}

}  // namespace qf
