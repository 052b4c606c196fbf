#pragma once
// The end of every sign-in that changes state: the history-owner step, then the store of
// the new session.
//
// Lock order: SIGN_IN_LOCK before SESSION_LOCK before the history lock.

#include <functional>
#include <variant>

#include "account/errcode.hpp"
#include "account/session_store.hpp"
#include "base/guarded.hpp"

namespace qf {

// Held around the whole owner step and the store of a sign-in, so that two sign-ins at once
// never leave one account's session under the other's history marker. It guards no data;
// a poisoned lock is used as if healthy.
extern Guarded<std::monostate> SIGN_IN_LOCK;

// Keeps the history only when its owner marker names this session's (non-empty) account;
// otherwise sets it aside and rewrites or deletes the marker. Then stores the session under
// SESSION_LOCK. A history or marker failure gives key "error.local_storage" and stores
// nothing; a store failure gives "error.credential_store" and puts the previous account's
// history and marker back, so a failed sign-in never costs the signed-in account its
// texts. Only once the session is stored is the set-aside history deleted. Without an app
// data folder only the session is stored.
[[nodiscard]] Result<void, AppError> record_history_owner(CredentialStore& store, const Session& session);

// Test hook: runs in every record_history_owner between its owner step and its store. An
// empty function removes it.
void set_sign_in_store_hook_for_test(std::function<void(const Session&)> hook);

}  // namespace qf
