#pragma once
// Telling the settings page and the tray that the account's quota may have changed.

#include <optional>

#include "account/session_store.hpp"
#include "state/app.hpp"

namespace qf {

// Dispatches "quota-changed" in the settings page when that window exists; then starts the
// tray's quota refresh when a valid session is stored (without waiting for it), or
// refreshes the tray's signed-out account rows when none is. Never blocks on the network
// and never fails.
void notify_quota_changed(App& app);
// The same for the valid session (or none) the caller has just read, without reading it again.
void notify_quota_changed(App& app, const std::optional<Session>& valid_session);

}  // namespace qf
