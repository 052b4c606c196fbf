/*
 * Fetches the account's stats and feeds them into the state shared by the program. A request runs
 * without a lock, so the account may change before its reply arrives; apply_stats therefore
 * compares the stored session with the one that asked before it writes. quota_command chains both
 * steps for the settings page and returns the reply as JSON.
 */
#include "account/stats.hpp"

#include "state/history_owner.hpp"
#include "state/i18n.hpp"

namespace qf {

Result<Quota, AppError> fetch_stats(const Api& api, const Session& session) {
    auto client = api.client_with_limit(api.timings().stats);
    if (!client) return fail(transport_error(client.error()));
    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = api.url("/api/v1/user/stats");
    request.headers = signed_in_headers(session);
    auto reply = (*client)->send(request);
    if (!reply) return fail(transport_error("stats request: " + reply.error().message));
    return read_envelope(*reply, "stats", read_quota);
}

bool stored_session_is_account_of(CredentialStore& store, const Session& asked_with) {
    const auto stored = load_session(store);
    if (!stored) return false;
    // The token is compared first because it also identifies a session without a user id. After a
    // renewal the tokens differ and the id decides; two empty ids never count as a match.
    if (stored->session_token == asked_with.session_token) return true;
    return !asked_with.user_id.empty() && stored->user_id == asked_with.user_id;
}

bool apply_stats(CredentialStore& store, const Session& asked_with, const Quota& quota,
                 QuotaStateWrite quota_state, const std::function<bool()>& still_current) {
    // Held across the writes so that a sign-out or sign-in cannot slip in between the check
    // and them (lock order: SESSION_LOCK before the history, quota and limit locks).
    auto session_guard = SESSION_LOCK.lock();
    // Both checks come before the first write, so a refused reply changes nothing at all.
    if (!stored_session_is_account_of(store, asked_with)) return false;
    if (still_current && !still_current()) return false;
    adopt_history_owner(quota.user_id);
    set_server_recording_limit(quota.max_input_seconds);
    // Any format other than "ogg_opus" turns the flag off. Relaxed order suffices for each flag
    // alone, but a reader may see one new flag beside the other's old value.
    UPLOAD_OGG_OPUS.store(quota.upload_audio_format == "ogg_opus", std::memory_order_relaxed);
    UPLOAD_STREAMING.store(quota.upload_streaming, std::memory_order_relaxed);
    if (quota_state == QuotaStateWrite::Update) update_quota_state(quota);
    return true;
}

OrderedJson quota_reply_json(const Quota& q) {
    // A missing text becomes a JSON null, so the page finds the member in every reply.
    auto nullable = [](const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); };
    OrderedJson j = OrderedJson::object();
    j["credits_remaining"] = q.credits_remaining;
    j["credits_unlimited"] = q.credits_unlimited;
    j["credits_total"] = q.credits_total;
    j["credits_restore_at"] = nullable(q.credits_restore_at);
    j["bonus_credits_remaining"] = q.bonus_credits_remaining;
    j["bonus_credits_next_expiry"] = nullable(q.bonus_credits_next_expiry);
    j["max_input_seconds"] = q.max_input_seconds;
    j["upload_audio_format"] = q.upload_audio_format;
    j["upload_streaming"] = q.upload_streaming;
    return j;
}

Result<OrderedJson, std::string> quota_command(CredentialStore& store, const Api& api) {
    auto session = load_valid_session(store);
    if (!session) return fail(t("error.not_signed_in"));
    auto quota = fetch_stats(api, *session);
    if (!quota) return fail(t(error_i18n_key(quota.error())));
    (void)apply_stats(store, *session, *quota, QuotaStateWrite::Leave);
    // The page gets the numbers even when apply_stats dropped them, since they answer the session
    // it asked with.
    return quota_reply_json(*quota);
}

}  // namespace qf
