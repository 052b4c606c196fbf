#pragma once
// Reading the account stats and applying them: the recording limit, the upload flags, the
// history owner and (for the tray's refresh) QuotaState.

#include <functional>
#include <string>
#include <string_view>

#include "account/api.hpp"
#include "account/errcode.hpp"
#include "account/quota.hpp"
#include "account/session_store.hpp"
#include "base/json.hpp"

namespace qf {

// One stats request with the session's token and client id (its own 20 s client).
[[nodiscard]] Result<Quota, AppError> fetch_stats(const Api& api, const Session& session);

enum class QuotaStateWrite { Leave, Update };

// Whether the stored session is still the account of `asked_with`: it holds that token, or
// (the session was renewed meanwhile) the same non-empty user id. After a sign-out, or
// another account's sign-in, it is not. The caller holds SESSION_LOCK.
[[nodiscard]] bool stored_session_is_account_of(CredentialStore& store, const Session& asked_with);

// Applies a stats reply that was fetched with `asked_with`, in order: history owner,
// recording limit, the two upload flags and, with Update, QuotaState. It does so under
// SESSION_LOCK and only while the stored session is still that account, so a reply that
// arrives after sign-out or another account's sign-in writes nothing, and one that arrives
// after a renewal applies. `still_current`, when given, is asked after the account check
// under the same lock (it takes no lock but its own): false drops the reply too (a newer
// refresh already applied its own). True when it applied the reply.
[[nodiscard]] bool apply_stats(CredentialStore& store, const Session& asked_with, const Quota& quota,
                               QuotaStateWrite quota_state, const std::function<bool()>& still_current = {});

// The nine members the settings page receives, in order (user_id is left out).
[[nodiscard]] OrderedJson quota_reply_json(const Quota& quota);

// The `quota` command: the stats for the settings page, or the translated rejection text.
// It never touches QuotaState, the tray or the session, whatever the error.
[[nodiscard]] Result<OrderedJson, std::string> quota_command(CredentialStore& store, const Api& api);

}  // namespace qf
