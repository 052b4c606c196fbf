/*
 * Keeps the table that links a preview's ticket to its code and session. Both lookups are linear
 * scans, which the small size limit keeps short. The methods do no locking themselves, so callers
 * reach the shared table through its guard.
 */
#include "account/pending_redemptions.hpp"

#include "base/crypto.hpp"

namespace qf {

Guarded<PendingRedemptions> PENDING_REDEMPTIONS;

bool PendingRedemption::made_by(std::string_view token) const { return sha256(token) == session_token_sha256; }

Result<std::string> PendingRedemptions::ticket_for(std::string_view code, std::string_view session_token) {
    const auto token_sha256 = sha256(session_token);
    // Previewing the same code again in the same session returns the first ticket, so a later
    // redemption repeats the same idempotency key.
    for (const auto& [ticket, entry] : m_entries) {
        if (entry.code == code && entry.session_token_sha256 == token_sha256) return ticket;
    }
    // Made before anything is evicted, so a failure leaves the table as it was.
    std::string ticket = TRY(new_redemption_ticket());
    if (m_entries.size() >= PENDING_REDEMPTIONS_MAX) {
        // With 64 entries this erases 64 - 64 + 1 = 1, making room for the new one.
        m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(
                                                                   m_entries.size() - PENDING_REDEMPTIONS_MAX + 1));
    }
    m_entries.emplace_back(ticket, PendingRedemption{std::string(code), token_sha256});
    return ticket;
}

std::optional<PendingRedemption> PendingRedemptions::find(std::string_view ticket) const {
    for (const auto& [t, entry] : m_entries) {
        if (t == ticket) return entry;
    }
    return std::nullopt;
}

void clear_pending_redemptions() {
    auto table = PENDING_REDEMPTIONS.lock();  // poisoned or not: forgetting is always safe
    table->clear();
}

Result<std::string> new_redemption_ticket() {
    const std::string hex = TRY(random_uuid_v4_hex());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

}  // namespace qf
