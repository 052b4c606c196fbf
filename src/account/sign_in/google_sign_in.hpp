#pragma once
// Sign-in with a Google account through the system browser: the authorization code flow
// with PKCE (S256) and a state, the browser coming back to the loopback listener, and the
// service exchanging the code for a session. The program holds only the public client id.

#include <string>
#include <string_view>

#include "account/sign_in/loopback_redirect.hpp"
#include "base/build_config.hpp"
#include "base/result.hpp"
#include "state/app.hpp"

namespace qf {

struct GoogleSignInConfig {
    std::string client_id = build::GOOGLE_CLIENT_ID;
    std::string authorization_endpoint = build::GOOGLE_AUTHORIZATION_ENDPOINT;
    RedirectWaitTimings timings;
};

// base64url without padding of the SHA-256 of the verifier: 43 characters.
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);

// The endpoint followed by client_id, redirect_uri, response_type, scope, state,
// code_challenge, code_challenge_method and prompt, in that order.
[[nodiscard]] std::string google_authorization_url(const GoogleSignInConfig& config, std::string_view redirect_address,
                                                   std::string_view state, std::string_view code_challenge);

// The `sign_in_with_google` command. Waits for the browser (at most the configured wait):
// run it on a thread of its own. A browser sign-in started later ends the wait with
// "error.signin_cancelled" when it opens the browser. A failure is logged as
// "google sign-in failed: <log text>" and rejected with the translated text.
[[nodiscard]] Result<void, std::string> sign_in_with_google(App& app, const GoogleSignInConfig& config = {});

// The `reopen_signin_browser` command: opens the pending authorization address again. With
// none pending, "error.signin_timeout"; when it cannot be opened, "error.no_browser"; each
// logged as "sign-in reopen failed: <key>" and rejected with its text.
[[nodiscard]] Result<void, std::string> reopen_signin_browser(App& app);

}  // namespace qf
