/*
 * Requests an e-mailed code, exchanges it for a session, and holds the shared last steps of a
 * sign-in. The e-mail path runs both steps through complete_sign_in, while the browser flows call
 * store_signed_in_session inside the attempt and finish_sign_in after clearing their pending
 * address. Storing has to succeed first, because finishing updates the windows and account
 * displays and cannot report a failure.
 */
#include "account/sign_in/email_sign_in.hpp"

#include "account/account_effects.hpp"
#include "account/api.hpp"
#include "account/client_id.hpp"
#include "account/payloads.hpp"
#include "account/quota_notice.hpp"
#include "account/sign_in/service_request.hpp"
#include "account/sign_in_store.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"
#include "state/windows.hpp"

namespace qf {

namespace {

constexpr std::string_view PLATFORM = "windows";

// Stops before any request when no client id is available; that failure becomes a transport error,
// so the caller handles it like a failed request.
Result<void, AppError> request_code(App& app, std::string_view email) {
    const std::string locale = current_ui_locale();
    Json body = Json::object();
    body["email"] = std::string(email);
    auto id = client_id();
    if (!id) return fail(transport_error(id.error()));
    body["client_id"] = *id;
    body["platform"] = PLATFORM;
    body["locale"] = locale;
    // Only success or failure matters here; the value read from the reply is dropped.
    TRY(post_account_request(app.api, "/api/v1/auth/email/send-code", body, "send code", read_any_json));
    return {};
}

Result<void, AppError> log_in(App& app, std::string_view email, std::string_view code) {
    Json body = Json::object();
    body["email"] = std::string(email);
    body["verification_code"] = std::string(code);
    auto id = client_id();
    if (!id) return fail(transport_error(id.error()));
    body["client_id"] = *id;
    body["platform"] = PLATFORM;
    LoginData login = TRY(post_account_request(app.api, "/api/v1/auth/email/login", body, "login", read_login_data));
    // The address the user typed, whatever the service put there.
    Session session = std::move(login.session);
    session.email = std::string(email);
    // A failure to store the session leaves through the same AppError as a refused code, so
    // sign_in logs and translates both in one place.
    return complete_sign_in(app, session);
}

}  // namespace

Result<void, std::string> send_code(App& app, std::string_view email) {
    if (auto sent = request_code(app, email); !sent) return fail(t(error_i18n_key(sent.error())));
    return {};
}

Result<void, std::string> sign_in(App& app, std::string_view email, std::string_view code) {
    if (auto signed_in = log_in(app, email, code); !signed_in) {
        const AppError& e = signed_in.error();
        log_line("email sign-in failed: code " + std::to_string(e.code) + " http " + std::to_string(e.status) + " " +
                 e.message);
        return fail(t(error_i18n_key(e)));
    }
    return {};
}

Result<void, AppError> complete_sign_in(App& app, const Session& session) {
    // TRY returns on failure, which keeps the sign-in window open and the account rows unchanged
    // when nothing could be recorded.
    TRY(store_signed_in_session(app, session));
    finish_sign_in(app);
    return {};
}

Result<void, AppError> store_signed_in_session(App& app, const Session& session) {
    return record_history_owner(app.credentials, session);
}

void finish_sign_in(App& app) {
    close_signin_window(app);
    app.account_effects.show_idle();
    app.account_effects.refresh_tray_account_rows();
    notify_quota_changed(app);
    app.account_effects.start_mic_probe();
}

}  // namespace qf
