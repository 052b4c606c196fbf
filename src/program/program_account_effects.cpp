#include "program/program_account_effects.hpp"

#include "account/session_end.hpp"
#include "account/stats.hpp"
#include "base/task_runtime.hpp"
#include "dictation/audio.hpp"
#include "round/live_round.hpp"
#include "round/round_state.hpp"
#include "state/log.hpp"

namespace qf {

namespace {

// How long a failure stays on the HUD before it returns to idle.
constexpr std::chrono::milliseconds FAILED_HOLD{3000};

}  // namespace

void ProgramAccountEffects::show_not_signed_in() { set_phase(*m_app, Phase::NotSignedIn, ""); }

void ProgramAccountEffects::show_idle() { set_phase(*m_app, Phase::Idle, ""); }

void ProgramAccountEffects::show_failed(std::string_view detail) {
    set_phase(*m_app, Phase::Failed, detail);
    schedule_hud_reset(*m_app, FAILED_HOLD);
}

void ProgramAccountEffects::refresh_tray_account_rows() {
    // The tray has no account rows yet; they follow the sign-in state once it has.
}

void ProgramAccountEffects::start_tray_quota_refresh(const Session& session) {
    // Until the tray shows the credits, its refresh reads the stats for what the rest of the
    // program keeps of them: the recording limit, the upload flags and QuotaState.
    App app = *m_app;
    auto started = app.runtime.spawn_blocking([app, session]() mutable {
        auto quota = fetch_stats(app.api, session);
        if (quota) {
            (void)apply_stats(app.credentials, session.session_token, *quota, QuotaStateWrite::Update);
        } else if (quota.error().kind == ErrorKind::Reauthenticate) {
            (void)end_session(app.credentials, app.account_effects, session.session_token);
        }
    });
    if (!started) log_line("quota refresh not started: " + started.error());
}

void ProgramAccountEffects::start_mic_probe() { qf::start_mic_probe(m_app->audio_input); }

bool ProgramAccountEffects::round_in_flight() { return qf::round_in_flight(*m_app); }

bool ProgramAccountEffects::end_live_round() { return qf::end_live_round(*m_app); }

}  // namespace qf
