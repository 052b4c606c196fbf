#pragma once
// What account operations change outside the account module: the HUD phase and the tray's
// account rows. Start-up wires these to the round state and the tray; tests record them.

namespace qf {

class AccountEffects {
public:
    virtual ~AccountEffects() = default;
    // set_phase with the phase not-signed-in and an empty detail.
    virtual void show_not_signed_in() = 0;
    virtual void refresh_tray_account_rows() = 0;
};

}  // namespace qf
