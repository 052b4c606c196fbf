/*
 * Runs one browser sign-in in a fixed order: bind the listener, make a secret, let the service
 * start the flow for that listener's address, open the address it returns, wait for the redirect
 * and redeem its ticket. The same secret goes into the start and the redeem request. A stop source
 * made for each attempt marks the pending address as this attempt's and lets other code end the
 * wait. The inner steps only return a SignInError; the outer function logs and translates it.
 */
#include "account/sign_in/apple_sign_in.hpp"

#include "account/client_id.hpp"
#include "account/payloads.hpp"
#include "account/sign_in/email_sign_in.hpp"
#include "account/sign_in/service_request.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"

namespace qf {

namespace {

SignInError key_error(std::string_view key) { return SignInError(SignInKey{key}); }

Result<std::string, SignInError> fresh_device_secret() {
    std::string secret;
    for (int half = 0; half < 2; ++half) {
        auto token = random_hex_token();
        if (!token) {
            return fail(SignInError(error_with_key("error.signin_rejected", "random source: " + token.error())));
        }
        secret += *token;
    }
    return secret;
}

Result<void, SignInError> apple_attempt(App& app, const RedirectWaitTimings& timings, const std::stop_source& own) {
    const std::string locale = current_ui_locale();
    // Bound before the start request because return_target must name the port actually obtained,
    // and so that the listener exists before the browser can come back.
    BoundLoopback bound = TRY(bind_loopback(app.loopback));
    const std::string device_secret = TRY(fresh_device_secret());

    Json start_body = Json::object();
    auto id = client_id();
    if (!id) return fail(SignInError(transport_error(id.error())));
    start_body["client_id"] = *id;
    start_body["platform"] = "windows";
    start_body["device_secret"] = device_secret;
    start_body["return_target"] = bound.redirect_address;
    auto start = post_account_request(app.api, "/api/v1/auth/apple/web/start", start_body, "apple web start",
                                      read_start_data);
    if (!start) return fail(SignInError(start.error()));

    // The service's address is opened only when it is a plain https address.
    TRY(open_auth_browser(app.url_opener, start->authorization_url, own));
    RedirectQuery query = TRY(oauth_wait_with_timeout(
        std::move(bound.listener), locale, [](const RedirectQuery&) { return true; }, timings, own.get_token()));

    // Tested before the ticket, so a redirect holding both counts as a failure.
    if (query.error) {
        return fail(key_error(*query.error == "user_cancelled_authorize" ? "error.signin_cancelled"
                                                                         : "error.signin_rejected"));
    }
    // Reached when the redirect carried only a code: the wait accepts "?code=abc" as an outcome,
    // but this flow has nothing to redeem from it.
    if (!query.ticket) return fail(key_error("error.signin_rejected"));

    Json redeem_body = Json::object();
    redeem_body["ticket"] = *query.ticket;
    redeem_body["device_secret"] = device_secret;
    auto login = post_account_request(app.api, "/api/v1/auth/apple/web/redeem", redeem_body, "apple web redeem",
                                      read_login_data);
    if (!login) return fail(SignInError(login.error()));

    Session session = std::move(login->session);
    // Without a user in the reply the address is stored empty.
    session.email = login->user ? login->user->email : std::string();
    if (auto stored = store_signed_in_session(app, session); !stored) return fail(SignInError(stored.error()));
    return {};
}

}  // namespace

Result<void, std::string> sign_in_with_apple(App& app, const RedirectWaitTimings& timings) {
    const std::stop_source own;
    auto outcome = apple_attempt(app, timings, own);
    // Done before the outcome is examined, so success and failure alike leave no address of this
    // attempt behind for reopening.
    clear_pending_auth_url(own);
    if (!outcome) {
        log_line("apple sign-in failed: " + sign_in_log_text(outcome.error()));
        return fail(t(sign_in_message_key(outcome.error())));
    }
    finish_sign_in(app);
    return {};
}

}  // namespace qf
