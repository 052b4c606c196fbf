#pragma once
// What a promotion ticket stands for between its preview and its redemption: the
// normalized code and the session that asked. Kept in memory only.
//
// The session is kept as the SHA-256 of its token, so the table never holds a credential.
// The table is emptied when the session ends or the user signs out, and it keeps at most
// PENDING_REDEMPTIONS_MAX entries: past that the oldest goes.
//
// PENDING_REDEMPTIONS is never held with another lock and never across a network wait.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"

namespace qf {

struct PendingRedemption {
    std::string code;  // normalized
    std::array<std::uint8_t, 32> session_token_sha256{};

    // Whether `token` is the token of the session that made the preview.
    [[nodiscard]] bool made_by(std::string_view token) const;
    bool operator==(const PendingRedemption&) const = default;
};

inline constexpr std::size_t PENDING_REDEMPTIONS_MAX = 64;

class PendingRedemptions {
public:
    // The ticket of the entry for this normalized code and session token; without one, a new
    // ticket is made and entered (the oldest entry goes when the table is full). Fails only
    // when the system's random source does.
    [[nodiscard]] Result<std::string> ticket_for(std::string_view code, std::string_view session_token);
    // A copy of the entry of exactly this ticket.
    [[nodiscard]] std::optional<PendingRedemption> find(std::string_view ticket) const;
    void clear() { m_entries.clear(); }
    [[nodiscard]] std::size_t size() const { return m_entries.size(); }

private:
    std::vector<std::pair<std::string, PendingRedemption>> m_entries;  // by ticket, oldest first
};

extern Guarded<PendingRedemptions> PENDING_REDEMPTIONS;

// Empties the table, also behind a poisoned lock (sign-out and session end).
void clear_pending_redemptions();

// A random UUID version 4 as 36 lower-case characters in groups of 8-4-4-4-12.
[[nodiscard]] Result<std::string> new_redemption_ticket();

}  // namespace qf
