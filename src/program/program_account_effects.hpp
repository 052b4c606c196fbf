#pragma once
// The account side's effects on the rest of the program: the round's phase and state, the
// HUD, the microphone probe, the tray's account rows and its quota refresh.

#include <optional>

#include "account/account_effects.hpp"
#include "state/app.hpp"

namespace qf {

class ProgramAccountEffects final : public AccountEffects {
public:
    // The handle the effects act on; set once, right after the handle is made, before any
    // account operation runs.
    void bind(const App& app) { m_app.emplace(app); }

    void show_not_signed_in() override;
    void show_idle() override;
    void show_failed(std::string_view detail) override;
    void refresh_tray_account_rows() override;
    void fit_tray_account_rows(SignedIn signed_in) override;
    void start_tray_quota_refresh(const Session& session) override;
    void start_mic_probe() override;
    bool round_in_flight() override;
    bool end_live_round() override;

private:
    std::optional<App> m_app;
};

}  // namespace qf
