/*
 * Turns the "data" part of a service reply into typed values, stopping at the first member that
 * cannot be read. Each reader first makes sure it holds an object, then takes the members one by
 * one; TRY returns early with the error, so a half-filled value does not leave a reader. Nested
 * parts prefix their errors, which tells a bad session or effect from a bad outer member.
 */
#include "account/payloads.hpp"

#include "account/payload_fields.hpp"

namespace qf {

namespace {

// Without this check a value of another type could pass for an object with no members, and where
// every member has a default it would be read successfully.
Status require_object(const Json& data, const char* what) {
    if (!data.is_object()) return fail(std::string(what) + " is not an object");
    return {};
}

Result<Session> member_session(const Json& data) {
    auto it = data.find("session");
    if (it == data.end()) return fail("missing field `session`");
    return TRY_PREFIXED("session: ", read_session_json(*it));
}

Result<Effect> read_effect(const Json& item) {
    TRY(require_object(item, "effect"));
    Effect e;
    e.kind = TRY(member_string(item, "kind", std::nullopt));
    // A missing amount reads as 0, which judge_preview later refuses because it wants at least 1.
    e.credits = TRY(member_i64(item, "credits", 0));
    e.expires_after_days = TRY(member_i64(item, "expires_after_days", 0));
    return e;
}

// For payloads with a single required string; the member pointer says which field of T receives
// it.
template <class T>
Result<T> one_string(const Json& data, const char* what, const char* key, std::string T::*field) {
    TRY(require_object(data, what));
    T out;
    out.*field = TRY(member_string(data, key, std::nullopt));
    return out;
}

}  // namespace

Result<LoginData> read_login_data(const Json& data) {
    TRY(require_object(data, "login data"));
    LoginData login;
    login.session = TRY(member_session(data));
    if (auto user = data.find("user"); user != data.end() && !user->is_null()) {
        TRY(require_object(*user, "user"));
        // A user object without an email still yields a user, with an empty email; only a missing
        // or null user leaves the optional empty.
        login.user = AccountSummary{TRY_PREFIXED("user: ", member_string(*user, "email", std::string()))};
    }
    return login;
}

Result<RefreshData> read_refresh_data(const Json& data) {
    TRY(require_object(data, "refresh data"));
    return RefreshData{TRY(member_session(data))};
}

Result<StartData> read_start_data(const Json& data) {
    return one_string(data, "start data", "authorization_url", &StartData::authorization_url);
}

Result<Preview> read_preview(const Json& data) {
    TRY(require_object(data, "preview"));
    Preview p;
    p.applicable = TRY(member_bool(data, "applicable", std::nullopt));
    auto effects = data.find("effects");
    if (effects == data.end()) return fail("missing field `effects`");
    if (!effects->is_array()) return fail("field `effects` is not an array");
    // One unreadable effect fails the whole preview, while an empty array is accepted here and
    // left to judge_preview.
    for (const auto& item : *effects) {
        p.effects.push_back(TRY_PREFIXED("effects: ", read_effect(item)));
    }
    p.next_action = TRY(member_string(data, "next_action", std::nullopt));
    return p;
}

Result<Redemption> read_redemption(const Json& data) {
    return one_string(data, "redemption", "state", &Redemption::state);
}

Result<ReportReceipt> read_report_receipt(const Json& data) {
    return one_string(data, "report receipt", "report_code", &ReportReceipt::report_code);
}

Result<Polished> read_polished(const Json& data) {
    TRY(require_object(data, "polished"));
    Polished p;
    p.polished_text = TRY(member_string(data, "polished_text", std::nullopt));
    // Only the polished text is required; the other members fall back to an empty string or 0.
    p.detected_language = TRY(member_string(data, "detected_language", std::string()));
    p.pipeline_latency_ms = TRY(member_i64(data, "pipeline_latency_ms", 0));
    p.scenario = TRY(member_string(data, "scenario", std::string()));
    return p;
}

}  // namespace qf
