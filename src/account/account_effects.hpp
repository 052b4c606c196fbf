#pragma once
// What account operations change outside the account module: the HUD phase, the live
// round, the tray's account rows and quota refresh, and the microphone-access probe.
// Start-up wires these to the round state and the tray; tests record them.

#include <string_view>

#include "account/session_store.hpp"

namespace qf {

class AccountEffects {
public:
    virtual ~AccountEffects() = default;
    // The account left (signed out, or its session ended): set_phase with the phase
    // not-signed-in and an empty detail; nothing the HUD held for that account is shown.
    virtual void show_not_signed_in() = 0;
    // An account signed in: set_phase with the phase idle and an empty detail; nothing the
    // HUD held for the account before is shown.
    virtual void show_idle() = 0;
    // set_phase with the phase failed and `detail`; the HUD returns to idle a little later.
    virtual void show_failed(std::string_view detail) = 0;
    virtual void refresh_tray_account_rows() = 0;
    // The same rows for the sign-in state the caller has just read, without reading it again.
    virtual void fit_tray_account_rows(SignedIn signed_in) = 0;
    // Starts the tray's quota refresh for `session` as a task of its own; returns at once.
    virtual void start_tray_quota_refresh(const Session& session) = 0;
    // The one-time microphone-access probe, unless one is running.
    virtual void start_mic_probe() = 0;
    // Whether the phase is listening, finishing or working; no when the round's lock is
    // poisoned.
    [[nodiscard]] virtual bool round_in_flight() = 0;
    // Under the round's lock: cancels the live round's reminder, stops its microphone,
    // drops its streaming upload and clears its close time (the phase stays). True when a
    // round's microphone was open; a poisoned lock does nothing and gives false.
    virtual bool end_live_round() = 0;
};

}  // namespace qf
