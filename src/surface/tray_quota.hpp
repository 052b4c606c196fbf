#pragma once
// The tray's quota row: the refresh that reads the account stats, applies them and writes
// the row, and the generations that keep a stale refresh from writing anything.
//
// Refreshes are numbered as they start. A reply is applied only while the stored session
// is still the account it was asked for (the same token, or the same user after a renewal)
// and no refresh that started later has applied its own; the row is written only while this
// refresh is still the latest applied one, asked on the main thread, where a sign-out's
// account rows also retire every running refresh.
// Lock order: SESSION_LOCK before the generations' lock, which is held with no other.

#include <cstdint>
#include <string>

#include "account/quota.hpp"
#include "account/session_store.hpp"
#include "state/app.hpp"

namespace qf {

// The row's text for these stats: "tray.quota_unlimited", or "tray.quota_value" with
// "{remaining}" and then "{total}" replaced by the numbers in decimal.
[[nodiscard]] std::string tray_quota_text(const Quota& quota);

// Reads the account stats with `session` and, while still current, adopts the history
// owner, records the recording limit and the upload flags, rewrites QuotaState and writes
// the row. Any other failure than a refused session writes "tray.quota_unknown" (while
// still current). A refused session is ended when it is still the stored one; then it is
// logged ("stats: session ended (code N)") and the sign-in window opens. Blocks on the
// network: run it as a task of its own.
void update_tray_quota(App app, Session session);

// Every refresh that started before this call writes nothing any more. Main thread.
void retire_tray_quota_refreshes();

// Test hook: the generations as at start.
void reset_tray_quota_for_test();

}  // namespace qf
