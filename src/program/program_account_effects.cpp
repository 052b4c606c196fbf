#include "program/program_account_effects.hpp"

#include "base/task_runtime.hpp"
#include "dictation/audio.hpp"
#include "round/live_round.hpp"
#include "round/round_state.hpp"
#include "state/log.hpp"
#include "surface/tray.hpp"
#include "surface/tray_quota.hpp"

namespace qf {

namespace {

// How long a failure stays on the HUD before it returns to idle.
constexpr std::chrono::milliseconds FAILED_HOLD{3000};

}  // namespace

// A sign-out and a sign-in change the account: what the HUD held for the one before goes.
void ProgramAccountEffects::show_not_signed_in() { change_account_phase(*m_app, Phase::NotSignedIn); }

void ProgramAccountEffects::show_idle() { change_account_phase(*m_app, Phase::Idle); }

void ProgramAccountEffects::show_failed(std::string_view detail) {
    set_phase(*m_app, Phase::Failed, detail);
    schedule_hud_reset(*m_app, FAILED_HOLD);
}

void ProgramAccountEffects::refresh_tray_account_rows() { qf::refresh_tray_account_rows(*m_app); }

void ProgramAccountEffects::fit_tray_account_rows(SignedIn signed_in) {
    qf::fit_tray_account_rows(*m_app, signed_in);
}

void ProgramAccountEffects::start_tray_quota_refresh(const Session& session) {
    auto started = m_app->runtime.spawn_blocking([app = *m_app, session] { update_tray_quota(app, session); });
    if (!started) log_line("quota refresh not started: " + started.error());
}

void ProgramAccountEffects::start_mic_probe() { qf::start_mic_probe(m_app->audio_input); }

bool ProgramAccountEffects::round_in_flight() { return qf::round_in_flight(*m_app); }

bool ProgramAccountEffects::end_live_round() { return qf::end_live_round(*m_app); }

}  // namespace qf
