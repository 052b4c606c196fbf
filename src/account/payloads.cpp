#include "account/payloads.hpp"

#include "account/payload_fields.hpp"

namespace qf {

namespace {

Status require_object(const Json& data, const char* what) {
    if (!data.is_object()) return fail(std::string(what) + " is not an object");
    return {};
}

Result<Session> member_session(const Json& data) {
    auto it = data.find("session");
    if (it == data.end()) return fail("missing field `session`");
    auto session = read_session_json(*it);
    if (!session) return fail("session: " + session.error());
    return std::move(*session);
}

Result<Effect> read_effect(const Json& item) {
    if (auto ok = require_object(item, "effect"); !ok) return fail(ok.error());
    Effect e;
    auto kind = member_string(item, "kind", std::nullopt);
    if (!kind) return fail(kind.error());
    auto credits = member_i64(item, "credits", 0);
    if (!credits) return fail(credits.error());
    auto days = member_i64(item, "expires_after_days", 0);
    if (!days) return fail(days.error());
    e.kind = std::move(*kind);
    e.credits = *credits;
    e.expires_after_days = *days;
    return e;
}

template <class T>
Result<T> one_string(const Json& data, const char* what, const char* key, std::string T::*field) {
    if (auto ok = require_object(data, what); !ok) return fail(ok.error());
    auto value = member_string(data, key, std::nullopt);
    if (!value) return fail(value.error());
    T out;
    out.*field = std::move(*value);
    return out;
}

}  // namespace

Result<LoginData> read_login_data(const Json& data) {
    if (auto ok = require_object(data, "login data"); !ok) return fail(ok.error());
    LoginData login;
    auto session = member_session(data);
    if (!session) return fail(session.error());
    login.session = std::move(*session);
    if (auto user = data.find("user"); user != data.end() && !user->is_null()) {
        if (auto ok = require_object(*user, "user"); !ok) return fail(ok.error());
        auto email = member_string(*user, "email", std::string());
        if (!email) return fail("user: " + email.error());
        login.user = AccountSummary{std::move(*email)};
    }
    return login;
}

Result<RefreshData> read_refresh_data(const Json& data) {
    if (auto ok = require_object(data, "refresh data"); !ok) return fail(ok.error());
    auto session = member_session(data);
    if (!session) return fail(session.error());
    return RefreshData{std::move(*session)};
}

Result<StartData> read_start_data(const Json& data) {
    return one_string(data, "start data", "authorization_url", &StartData::authorization_url);
}

Result<Preview> read_preview(const Json& data) {
    if (auto ok = require_object(data, "preview"); !ok) return fail(ok.error());
    Preview p;
    auto applicable = member_bool(data, "applicable", std::nullopt);
    if (!applicable) return fail(applicable.error());
    auto effects = data.find("effects");
    if (effects == data.end()) return fail("missing field `effects`");
    if (!effects->is_array()) return fail("field `effects` is not an array");
    for (const auto& item : *effects) {
        auto effect = read_effect(item);
        if (!effect) return fail("effects: " + effect.error());
        p.effects.push_back(std::move(*effect));
    }
    auto next = member_string(data, "next_action", std::nullopt);
    if (!next) return fail(next.error());
    p.applicable = *applicable;
    p.next_action = std::move(*next);
    return p;
}

Result<Redemption> read_redemption(const Json& data) {
    return one_string(data, "redemption", "state", &Redemption::state);
}

Result<ReportReceipt> read_report_receipt(const Json& data) {
    return one_string(data, "report receipt", "report_code", &ReportReceipt::report_code);
}

Result<Polished> read_polished(const Json& data) {
    if (auto ok = require_object(data, "polished"); !ok) return fail(ok.error());
    Polished p;
    auto text = member_string(data, "polished_text", std::nullopt);
    if (!text) return fail(text.error());
    auto language = member_string(data, "detected_language", std::string());
    if (!language) return fail(language.error());
    auto latency = member_i64(data, "pipeline_latency_ms", 0);
    if (!latency) return fail(latency.error());
    auto scenario = member_string(data, "scenario", std::string());
    if (!scenario) return fail(scenario.error());
    p.polished_text = std::move(*text);
    p.detected_language = std::move(*language);
    p.pipeline_latency_ms = *latency;
    p.scenario = std::move(*scenario);
    return p;
}

}  // namespace qf
