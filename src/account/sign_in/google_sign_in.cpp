/*
 * Runs the authorization code flow: it binds the listener, makes a verifier and a state, opens the
 * authorization address, and waits for the redirect bearing that state. The code then goes to the
 * service together with the verifier, and the resulting session is stored. The verifier stays in
 * memory until that exchange, and the browser sees only its hash. While an attempt waits, its
 * address stays in the shared pending entry, from which reopen_signin_browser can open it again.
 */
#include "account/sign_in/google_sign_in.hpp"

#include "account/client_id.hpp"
#include "account/payloads.hpp"
#include "account/sign_in/email_sign_in.hpp"
#include "account/sign_in/service_request.hpp"
#include "base/crypto.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"

namespace qf {

namespace {

SignInError key_error(std::string_view key) { return SignInError(SignInKey{key}); }

// A random token, or the flow's rejection carrying the random source's failure.
Result<std::string, SignInError> fresh_token() {
    auto token = random_hex_token();
    if (!token) return fail(SignInError(error_with_key("error.signin_rejected", "random source: " + token.error())));
    return std::move(*token);
}

Result<void, SignInError> google_attempt(App& app, const GoogleSignInConfig& config, const std::stop_source& own) {
    const std::string locale = current_ui_locale();
    BoundLoopback bound = TRY(bind_loopback(app.loopback));
    // The verifier and the state are drawn separately: the state travels openly through the
    // browser, so it must reveal nothing about the verifier.
    const std::string verifier = TRY(fresh_token());
    const std::string state = TRY(fresh_token());
    const std::string url = google_authorization_url(config, bound.redirect_address, state, pkce_challenge(verifier));

    TRY(open_auth_browser(app.url_opener, url, own));
    // Only the redirect of this attempt ends the wait: one carrying the state sent.
    RedirectQuery query = TRY(oauth_wait_with_timeout(
        std::move(bound.listener), locale, [&](const RedirectQuery& q) { return q.state == state; }, config.timings,
        own.get_token()));

    // The wait's filter compared the state already; this repeats the rule before the other fields
    // are used. A redirect without a state is an empty optional and never equals the string.
    if (query.state != state) return fail(key_error("error.signin_rejected"));
    // An error outranks a code in the same redirect. Only "access_denied", the user's refusal, is
    // reported as cancelled.
    if (query.error) {
        return fail(key_error(*query.error == "access_denied" ? "error.signin_cancelled" : "error.signin_rejected"));
    }
    if (!query.code) return fail(key_error("error.signin_rejected"));

    Json body = Json::object();
    body["code"] = *query.code;
    body["code_verifier"] = verifier;
    // Must be the very string sent in the authorization address, port included, since OAuth
    // compares the two at the exchange.
    body["redirect_uri"] = bound.redirect_address;
    auto id = client_id();
    if (!id) return fail(SignInError(transport_error(id.error())));
    body["client_id"] = *id;
    body["platform"] = "windows";
    auto login = post_account_request(app.api, "/api/v1/auth/google/desktop/exchange", body,
                                      "google desktop exchange", read_login_data);
    if (!login) return fail(SignInError(login.error()));

    Session session = std::move(login->session);
    session.email = login->user ? login->user->email : std::string();
    if (auto stored = store_signed_in_session(app, session); !stored) return fail(SignInError(stored.error()));
    return {};
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
    const auto digest = sha256(verifier);
    // The raw 32 digest bytes are encoded, not their hex text: 256 bits at 6 bits a character need
    // 43 characters.
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string google_authorization_url(const GoogleSignInConfig& config, std::string_view redirect_address,
                                     std::string_view state, std::string_view code_challenge) {
    std::string url = config.authorization_endpoint;
    // The endpoint must not have a query of its own, because the first parameter is always joined
    // with "?". Values are escaped one by one, so the scope becomes "openid%20email%20profile" and
    // no value can add a parameter.
    url += "?client_id=" + percent_encode(config.client_id);
    url += "&redirect_uri=" + percent_encode(redirect_address);
    url += "&response_type=code";
    url += "&scope=" + percent_encode("openid email profile");
    url += "&state=" + percent_encode(state);
    url += "&code_challenge=" + percent_encode(code_challenge);
    url += "&code_challenge_method=S256";
    url += "&prompt=select_account";
    return url;
}

Result<void, std::string> sign_in_with_google(App& app, const GoogleSignInConfig& config) {
    const std::stop_source own;
    auto outcome = google_attempt(app, config, own);
    // Compares owners, so an attempt that was replaced by a later one does not remove the later
    // one's address.
    clear_pending_auth_url(own);
    if (!outcome) {
        log_line("google sign-in failed: " + sign_in_log_text(outcome.error()));
        return fail(t(sign_in_message_key(outcome.error())));
    }
    finish_sign_in(app);
    return {};
}

Result<void, std::string> reopen_signin_browser(App& app) {
    // A copy taken under the lock, which is released again before the browser is opened.
    const std::optional<std::string> pending = pending_auth_address();
    std::string_view key;
    if (!pending) {
        key = "error.signin_timeout";  // the wait has ended or never began
    } else if (!is_browser_address(*pending)) {
        key = "error.signin_rejected";
    } else if (auto opened = app.url_opener.open(*pending); !opened) {
        key = "error.no_browser";
    }
    // No branch set a key, which means the address was opened.
    if (key.empty()) return {};
    log_line("sign-in reopen failed: " + std::string(key));
    return fail(t(key));
}

}  // namespace qf
