#pragma once
// Ending the stored session after the service refused its token.

#include <string_view>

#include "account/account_effects.hpp"
#include "platform/credential_store.hpp"

namespace qf {

// Deletes the stored session only if it still holds `refused_token` (expired or not), then
// forgets the pending promotion redemptions and the quota state, refreshes the tray's
// account rows and shows not-signed-in. A refusal that arrives after a sign-in or renewal
// stored a newer session changes nothing. True when this call deleted the session.
// SESSION_LOCK is released before the effects.
[[nodiscard]] bool end_session(CredentialStore& store, AccountEffects& effects, std::string_view refused_token);

}  // namespace qf
