#pragma once
// The end of every sign-in that changes state: the history-owner step, then the store of
// the new session.

#include "account/errcode.hpp"
#include "account/session_store.hpp"

namespace qf {

// Keeps the history only when its owner marker names this session's (non-empty) account;
// otherwise clears it and rewrites or deletes the marker. Then stores the session under
// SESSION_LOCK. A history or marker failure gives key "error.local_storage" and stores
// nothing; a store failure gives "error.credential_store" and, when the step had given the
// history to this account, forgets the marker again so that it never names an account whose
// session was not stored. Without an app data folder only the session is stored.
[[nodiscard]] Result<void, AppError> record_history_owner(CredentialStore& store, const Session& session);

}  // namespace qf
