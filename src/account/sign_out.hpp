#pragma once
// Signing out: the account leaves this computer. The service is not told; its token simply
// stops being used.

#include <chrono>
#include <string>

#include "base/result.hpp"
#include "state/app.hpp"

namespace qf {

// Ends a live round without a result, deletes the stored session, forgets the pending
// promotion redemptions and the quota state, refreshes the tray's account rows, clears the
// history and then its owner marker, dispatches "history-changed" in the settings page and
// sets the phase not-signed-in.
// When the session cannot be deleted it stops there: the failure is logged as
// "session not deleted on sign-out: <cause>", the account stays signed in (phase and tray
// rows unchanged; a round it ended shows the failure on the HUD) and the error is the
// translated "error.signout_credential_store". A history that cannot be cleared is only
// logged.
// The delete may wait for the keyring's unlock prompt: call it where a wait stops no loop.
// Each sign-out is counted from its start to its return.
[[nodiscard]] Result<void, std::string> sign_out_session(App& app);

// At the program's end: waits until no sign-out runs, at most `limit`; false when one still does.
[[nodiscard]] bool wait_for_sign_outs(std::chrono::milliseconds limit);

}  // namespace qf
