/*
 * Runs the preview and the redemption of a promotion code against the service and turns every
 * failure into translated text. A preview checks the typed code, sends it, judges the offer and
 * only then files code and session under a ticket. A redemption takes the code back from that
 * ticket, checks that the session is the same and sends it. The shared ticket table is locked only
 * for the short lookups before or after a request, and a poisoned lock ends the command with the
 * generic error.
 */
#include "account/promotion.hpp"

#include "account/account_effects.hpp"
#include "account/pending_redemptions.hpp"
#include "account/quota_notice.hpp"
#include "account/session_end.hpp"
#include "base/build_config.hpp"
#include "base/text.hpp"
#include "state/i18n.hpp"
#include "state/windows.hpp"

namespace qf {

namespace {

constexpr std::string_view PROMOTION_PATH = "/api/v1/billing/promotion-codes/";

struct PromotionCodeKey {
    std::int32_t code;
    std::string_view key;
};

// The service's promotion errors (area 5): they are not among the codes every request
// shares, so they arrive with kind Transport and are told apart here.
constexpr PromotionCodeKey PROMOTION_CODE_KEYS[] = {
    {5040001, "error.fix_request"},       {5040901, "promotion.conflict"},
    {5042201, "promotion.unavailable"},   {5042202, "promotion.unsupported"},
    {5042901, "error.wait_before_retry"}, {5050001, "error.retry_later"},
    {5050301, "error.retry_later"},
};

std::string_view action_word(PromotionAction action) {
    return action == PromotionAction::Preview ? "preview" : "redeem";
}

// Sends a prepared request and reads its reply; a request that gets no reply is `step`.
template <class T>
Result<T, AppError> send_promotion(PromotionRequest prepared, std::string_view step,
                                   Result<T> (*read_payload)(const Json&)) {
    // `prepared` is owned by this function, so the client stays alive until the reply has been
    // read.
    auto reply = prepared.client->send(prepared.request);
    // The cause is dropped: nothing of it reaches the user, and nothing is logged.
    if (!reply) return fail(transport_error(std::string(step)));
    return read_envelope(*reply, step, read_payload);
}

Json preview_answer(const std::string& ticket, const Preview& preview) {
    Json effects = Json::array();
    for (const Effect& e : preview.effects) {
        Json effect = Json::object();
        effect["kind"] = e.kind;
        effect["credits"] = e.credits;
        effect["expires_after_days"] = e.expires_after_days;
        effects.push_back(std::move(effect));
    }
    Json answer = Json::object();
    answer["ticket"] = ticket;
    answer["effects"] = std::move(effects);
    return answer;
}

}  // namespace

std::string_view distribution_channel(const Api& api) {
    return api.base_url() == build::PRODUCTION_API_BASE_URL ? "quillfen" : "test";
}

std::string normalize_promotion_code(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    // Byte by byte: ASCII bytes never occur inside a UTF-8 sequence of another character.
    for (char c : code) {
        // For example "ab-12c" becomes "AB12C". The preview sends the trimmed code as typed; this
        // form is what the ticket stores and the redemption sends.
        if (c == '-') continue;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

// The order decides the message. All kinds are checked before any amount, so a bonus_credits
// effect of 0 credits followed by an effect of another kind gives "promotion.unsupported", not
// "promotion.unexpected".
std::optional<std::string_view> judge_preview(const Preview& preview) {
    if (!preview.applicable) return "promotion.unavailable";
    if (preview.next_action != "ss_redeem") return "promotion.unsupported";
    for (const Effect& e : preview.effects) {
        if (e.kind != "bonus_credits") return "promotion.unsupported";
    }
    // The loop above passes on an empty list, so emptiness needs its own test.
    if (preview.effects.empty()) return "promotion.unexpected";
    for (const Effect& e : preview.effects) {
        if (e.credits < 1 || e.expires_after_days < 1) return "promotion.unexpected";
    }
    return std::nullopt;
}

Result<PromotionRequest, AppError> promotion_request(const Api& api, const Session& session, PromotionAction action,
                                                     std::string_view code, std::string_view ticket) {
    auto client = api.client_with_limit(api.timings().promotion);
    if (!client) return fail(transport_error("promotion client"));
    PromotionRequest prepared{std::move(*client), {}};
    HttpRequest& request = prepared.request;
    request.method = HttpMethod::Post;
    request.url = api.url(std::string(PROMOTION_PATH) + std::string(action_word(action)));
    request.headers = signed_in_headers(session);
    // A preview ignores `ticket`. For a redemption the key stays the same on every try with that
    // ticket, which lets the service recognise a repeat.
    if (action == PromotionAction::Redeem) request.headers.push_back({"Idempotency-Key", std::string(ticket)});
    Json body = Json::object();
    body["code"] = std::string(code);
    body["distribution_channel"] = std::string(distribution_channel(api));
    body["platform"] = "windows";
    request.json_body = dump_compact(body);
    return prepared;
}

std::optional<std::string_view> promotion_code_key(std::int32_t code) {
    for (const auto& entry : PROMOTION_CODE_KEYS) {
        if (entry.code == code) return entry.key;
    }
    return std::nullopt;
}

std::string promotion_error_key(App& app, std::string_view token, AppError error) {
    // The stored session is ended only while it still holds the refused token, whatever
    // its expiry: a session a renewal or sign-in stored meanwhile stays.
    if (error.kind == ErrorKind::Reauthenticate && end_session(app.credentials, app.account_effects, token)) {
        // Opened only when end_session reports true, so a refusal of an outdated token does not
        // bring up the sign-in window.
        show_signin_window(app);
    }
    // The promotion table is asked first because the shared codes do not cover these numbers. A
    // request that got no reply has code 0, is not in the table and falls through to
    // error_i18n_key.
    const auto key = promotion_code_key(error.code);
    return t(key ? *key : error_i18n_key(error));
}

Result<Json, std::string> preview_promotion(App& app, std::string_view code) {
    // A page always sends valid UTF-8; anything else is no code at all.
    if (!is_valid_utf8(code)) return fail(t("error.fix_request"));
    const std::string_view trimmed = trim_white_space(code);
    // The limit counts UTF-8 bytes after trimming, so surrounding white space does not use it up.
    // Both checks come before the session is loaded or a request is made.
    if (trimmed.empty() || trimmed.size() > PROMOTION_CODE_MAX_BYTES) return fail(t("error.fix_request"));
    auto session = load_valid_session(app.credentials);
    if (!session) return fail(t("error.not_signed_in"));

    // The lambda gives TRY a function that returns AppError; the command itself returns plain
    // text, and the error still needs its kind and code for promotion_error_key.
    auto preview = [&]() -> Result<Preview, AppError> {
        auto prepared = TRY(promotion_request(app.api, *session, PromotionAction::Preview, trimmed));
        return send_promotion(std::move(prepared), "promotion preview", read_preview);
    }();
    if (!preview) return fail(promotion_error_key(app, session->session_token, std::move(preview.error())));
    // Judged before the table is touched, so a refused offer gets no ticket and pushes out no
    // older entry.
    if (auto refused = judge_preview(*preview)) return fail(t(*refused));

    Result<std::string> ticket;
    {
        // Locked only now that the reply is in. The block ends the lock before the answer is
        // built.
        auto table = PENDING_REDEMPTIONS.lock();
        if (table.poisoned()) return fail(t("error.generic"));
        ticket = table->ticket_for(normalize_promotion_code(trimmed), session->session_token);
    }
    if (!ticket) return fail(t("error.generic"));
    return preview_answer(*ticket, *preview);
}

Result<void, std::string> redeem_promotion(App& app, std::string_view ticket) {
    // The entry is copied out so that the lock is released before the session is loaded and the
    // request blocks.
    std::optional<PendingRedemption> pending;
    {
        auto table = PENDING_REDEMPTIONS.lock();
        if (table.poisoned()) return fail(t("error.generic"));
        pending = table->find(ticket);
    }
    // Reached for a ticket that was never issued, was pushed out by newer ones or was cleared with
    // the session.
    if (!pending) return fail(t("promotion.conflict"));
    auto session = load_valid_session(app.credentials);
    // Checked before sending: a code previewed under one token is not redeemed under another, even
    // when the new session is valid.
    if (!session || !pending->made_by(session->session_token)) return fail(t("error.reauthenticate"));

    auto redemption = [&]() -> Result<Redemption, AppError> {
        auto prepared = TRY(promotion_request(app.api, *session, PromotionAction::Redeem, pending->code, ticket));
        return send_promotion(std::move(prepared), "promotion redeem", read_redemption);
    }();
    // The entry stays in the table on failure and on success alike, so calling again with the
    // ticket sends the same code and idempotency key.
    if (!redemption) return fail(promotion_error_key(app, session->session_token, std::move(redemption.error())));
    // A readable reply with any other state counts as a failure and announces no quota change.
    if (redemption->state != "applied") return fail(t("promotion.unexpected"));
    notify_quota_changed(app);
    return {};
}

}  // namespace qf
