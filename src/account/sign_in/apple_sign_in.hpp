#pragma once
// Sign-in with an Apple account through the system browser: the service starts a web
// sign-in and gives the address to open; the browser comes back to the loopback listener
// with a one-time ticket, which the service redeems for a session. A random device secret,
// made for each attempt, binds the ticket to this attempt.

#include <string>

#include "account/sign_in/loopback_redirect.hpp"
#include "base/result.hpp"
#include "state/app.hpp"

namespace qf {

// The `sign_in_with_apple` command. Waits for the browser (at most the configured wait):
// run it on a thread of its own. A browser sign-in started later ends the wait with
// "error.signin_cancelled" when it opens the browser. A failure is logged as
// "apple sign-in failed: <log text>" and rejected with the translated text.
[[nodiscard]] Result<void, std::string> sign_in_with_apple(App& app, const RedirectWaitTimings& timings = {});

}  // namespace qf
