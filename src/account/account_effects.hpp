#pragma once
// What account operations change outside the account module: the HUD phase, the tray's
// account rows and the history owner. Start-up wires these to the round state, the tray and
// the local state; tests record them.

#include <string_view>

namespace qf {

class AccountEffects {
public:
    virtual ~AccountEffects() = default;
    // set_phase with the phase not-signed-in and an empty detail.
    virtual void show_not_signed_in() = 0;
    virtual void refresh_tray_account_rows() = 0;
    // Writes the history owner marker of this account when none can be read.
    virtual void adopt_history_owner(std::string_view user_id) = 0;
};

}  // namespace qf
