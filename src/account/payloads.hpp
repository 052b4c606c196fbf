#pragma once
// The payloads the service's replies carry in "data", with their strict readers (for use
// with read_envelope). A member given twice, of the wrong type or out of range makes the
// reply unreadable; members not listed are ignored. Quota is read in quota.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/session_store.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace qf {

struct AccountSummary {
    std::string email;
    bool operator==(const AccountSummary&) const = default;
};

// E-mail login, Google exchange and Apple redeem.
struct LoginData {
    Session session;
    std::optional<AccountSummary> user;  // missing or null: none
    bool operator==(const LoginData&) const = default;
};

// Session renewal.
struct RefreshData {
    Session session;
    bool operator==(const RefreshData&) const = default;
};

// Apple web start.
struct StartData {
    std::string authorization_url;
    bool operator==(const StartData&) const = default;
};

struct Effect {
    std::string kind;
    std::int64_t credits = 0;
    std::int64_t expires_after_days = 0;
    bool operator==(const Effect&) const = default;
};

// Promotion preview: every member required.
struct Preview {
    bool applicable = false;
    std::vector<Effect> effects;
    std::string next_action;
    bool operator==(const Preview&) const = default;
};

// Promotion redeem.
struct Redemption {
    std::string state;
    bool operator==(const Redemption&) const = default;
};

// Diagnostic report.
struct ReportReceipt {
    std::string report_code;
    bool operator==(const ReportReceipt&) const = default;
};

// Polish upload and streaming upload.
struct Polished {
    std::string polished_text;
    std::string detected_language;
    std::int64_t pipeline_latency_ms = 0;
    std::string scenario;
    bool operator==(const Polished&) const = default;
};

[[nodiscard]] Result<LoginData> read_login_data(const Json& data);
[[nodiscard]] Result<RefreshData> read_refresh_data(const Json& data);
[[nodiscard]] Result<StartData> read_start_data(const Json& data);
[[nodiscard]] Result<Preview> read_preview(const Json& data);
[[nodiscard]] Result<Redemption> read_redemption(const Json& data);
[[nodiscard]] Result<ReportReceipt> read_report_receipt(const Json& data);
[[nodiscard]] Result<Polished> read_polished(const Json& data);

}  // namespace qf
