#include "round/round_state.hpp"

#include <cmath>
#include <limits>

#include "state/i18n.hpp"
#include "state/log.hpp"
#include "base/task_runtime.hpp"

namespace qf {

namespace {

constexpr std::string_view HELD_FAILURE_DROPPED_LINE =
    "signed out or another account signed in; a failed paste of the account before is not shown";

// Truncates (or rounds, for positions) a coordinate into the signed 32-bit range; NaN is 0.
std::int32_t clamp_to_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

std::optional<Monitor> choose_monitor(WindowHost& windows, std::string_view label) {
    if (auto cursor = windows.cursor_position()) {
        if (auto monitor = windows.monitor_from_point(clamp_to_i32(cursor->x), clamp_to_i32(cursor->y))) {
            return monitor;
        }
    }
    if (auto current = windows.current_monitor(label); current && *current) return **current;
    return windows.primary_monitor();
}

std::optional<std::uint64_t> read_generation(App& app) {
    auto state = app.round_state.lock();
    if (state.poisoned()) return std::nullopt;
    return state->hud_generation;
}

// set_phase, giving the generation it stored (none when the lock was poisoned). A reset for
// a refusal remembers this one rather than reading it again after the unlock, when a new
// round may already have moved the HUD on and the reset would then hide that round.
std::optional<std::uint64_t> set_phase_remembering(App& app, Phase phase, std::string_view detail) {
    PhaseChange change{phase, std::string(detail)};
    std::optional<std::uint64_t> generation;
    {
        auto state = app.round_state.lock();
        if (!state.poisoned()) {
            change = store_phase(*state, phase, detail);
            generation = state->hud_generation;
        }
    }
    emit_phase(app, change);
    return generation;
}

// What a phase store made only while a condition holds did.
struct ConditionalPhase {
    bool stored = false;  // false: the condition did not hold, and nothing changed
    // The generation stored; none when the lock was poisoned (then nothing was stored, but
    // the event still goes out, as set_phase does).
    std::optional<std::uint64_t> generation;
};

// set_phase_remembering, only while `round_id` is still the latest round.
ConditionalPhase set_phase_if_latest(App& app, std::uint64_t round_id, Phase phase, std::string_view detail) {
    PhaseChange change{phase, std::string(detail)};
    ConditionalPhase result{true, std::nullopt};
    {
        auto state = app.round_state.lock();
        if (!state.poisoned()) {
            if (state->round_id != round_id) return {};
            change = store_phase(*state, phase, detail);
            result.generation = state->hud_generation;
        }
    }
    emit_phase(app, change);
    return result;
}

std::string out_of_credits_text(const QuotaOutlook& outlook) {
    return outlook.kind == OutlookKind::Hours
               ? t_with("hud.out_of_credits_hours", "hours", std::to_string(outlook.hours))
               : t("hud.out_of_credits_redeem");
}

// The hold counts from when the HUD is on screen: a show that waits for the HUD's page to
// draw first starts it only then, so the message stays its full time.
void spawn_hud_reset(App& app, std::optional<std::uint64_t> remembered, std::chrono::milliseconds delay) {
    app.windows.when_shown(HUD_LABEL, [&app, remembered, delay] {
        (void)app.runtime.spawn_after(delay, [&app, remembered] { delayed_hud_reset(app, remembered); });
    });
}

// Under the RoundState lock: the HUD is not free while a newer round has it or a round's
// end is hiding it.
bool hud_is_free_for(const RoundState& state, std::uint64_t round_id) {
    return !state.hiding_hud && (state.round_id == round_id || (state.phase == Phase::Idle && !state.capture));
}

// The end of a round's time on the HUD, once "idle" is stored (with hiding_hud set): hides
// the HUD, then shows the failure held longest, while the HUD is still free. Ordered under
// the round's lock, a failure that came during the hide is never hidden by it.
void hide_then_show_held(App& app) {
    hud_hide(app);
    HeldFailure next;
    std::uint64_t generation = 0;
    {
        auto state = app.round_state.lock();
        if (state.poisoned()) return;
        state->hiding_hud = false;
        if (state->held_failures.empty() || state->phase != Phase::Idle || state->capture) return;
        next = std::move(state->held_failures.front());
        state->held_failures.pop_front();
        (void)store_phase(*state, Phase::Failed, next.detail);
        generation = state->hud_generation;
    }
    emit_phase(app, PhaseChange{Phase::Failed, next.detail});
    hud_show(app);
    spawn_hud_reset(app, generation, next.hold);
}

}  // namespace

std::string_view phase_json(Phase phase) {
    switch (phase) {
        case Phase::Idle: return "idle";
        case Phase::Listening: return "listening";
        case Phase::Finishing: return "finishing";
        case Phase::Working: return "working";
        case Phase::NotSignedIn: return "not-signed-in";
        case Phase::Failed: return "failed";
        case Phase::OutOfCredits: return "out-of-credits";
    }
    return "idle";
}

std::string_view phase_log_name(Phase phase) {
    switch (phase) {
        case Phase::Idle: return "Idle";
        case Phase::Listening: return "Listening";
        case Phase::Finishing: return "Finishing";
        case Phase::Working: return "Working";
        case Phase::NotSignedIn: return "NotSignedIn";
        case Phase::Failed: return "Failed";
        case Phase::OutOfCredits: return "OutOfCredits";
    }
    return "Idle";
}

bool is_refusal_phase(Phase phase) {
    return phase == Phase::NotSignedIn || phase == Phase::Failed || phase == Phase::OutOfCredits;
}

PhaseChange store_phase(RoundState& state, Phase phase, std::string_view detail) {
    state.phase = phase;
    state.detail.assign(detail);
    ++state.hud_generation;
    return {phase, std::string(detail)};
}

void emit_phase(App& app, const PhaseChange& change) {
    Json payload = Json::object();
    payload["detail"] = change.detail;
    payload["phase"] = std::string(phase_json(change.phase));
    (void)app.windows.emit(HUD_LABEL, PHASE_EVENT, payload);
}

void set_phase(App& app, Phase phase, std::string_view detail) { (void)set_phase_remembering(app, phase, detail); }

void hud_place(App& app, std::string_view label) {
    WindowHost& windows = app.windows;
    auto monitor = choose_monitor(windows, label);
    if (!monitor) return;

    double logical_width = HUD_SIZE.width;
    double logical_height = HUD_SIZE.height;
    if (auto scale = windows.scale_factor(label)) {
        PhysicalSize outer = windows.outer_size(label).value_or(PhysicalSize{});
        const double w = static_cast<double>(outer.width) / *scale;
        const double h = static_cast<double>(outer.height) / *scale;
        if (std::isfinite(w) && std::isfinite(h) && w > 0.0 && h > 0.0) {
            logical_width = w;
            logical_height = h;
        }
    }

    const PhysicalRect& work = monitor->work_area;
    const double monitor_scale = monitor->scale_factor;
    const double x = std::round((static_cast<double>(work.width) - logical_width * monitor_scale) * 0.5 + work.x);
    const double y = std::round((static_cast<double>(work.height) - logical_height * monitor_scale) * 0.5 + work.y);
    (void)windows.set_position(label, PhysicalPosition{clamp_to_i32(x), clamp_to_i32(y)});
}

void hud_show(App& app) {
    if (!app.windows.window_exists(HUD_LABEL)) return;
    hud_place(app, HUD_LABEL);
    (void)app.windows.show(HUD_LABEL);
    log_line("hud show");
}

void hud_hide(App& app) {
    if (!app.windows.window_exists(HUD_LABEL)) return;
    (void)app.windows.hide(HUD_LABEL);
    log_line("hud hide");
}

void schedule_hud_reset(App& app, std::chrono::milliseconds delay) {
    spawn_hud_reset(app, read_generation(app), delay);
}

void delayed_hud_reset(App& app, std::optional<std::uint64_t> remembered) {
    std::optional<PhaseChange> change;
    {
        auto state = app.round_state.lock();
        if (state.poisoned()) {
            // Nothing was read now: equal only to nothing read when the reset was scheduled.
            if (!remembered) change = PhaseChange{Phase::Idle, ""};
        } else if (remembered && *remembered == state->hud_generation) {
            change = store_phase(*state, Phase::Idle, "");
            state->hiding_hud = true;
        }
    }
    if (!change) return;
    emit_phase(app, *change);
    hide_then_show_held(app);
}

void fail_round(App& app, std::string_view detail, std::string_view message, std::chrono::milliseconds hold) {
    std::string line(detail);
    line += ": ";
    line += message;
    log_line(line);
    spawn_hud_reset(app, set_phase_remembering(app, Phase::Failed, detail), hold);
}

void show_refusal(App& app, Phase phase, std::string_view detail, std::chrono::milliseconds hold) {
    spawn_hud_reset(app, set_phase_remembering(app, phase, detail), hold);
}

void show_out_of_credits(App& app, const QuotaOutlook& outlook, std::chrono::milliseconds hold) {
    spawn_hud_reset(app, set_phase_remembering(app, Phase::OutOfCredits, out_of_credits_text(outlook)), hold);
}

bool round_is_latest(App& app, std::uint64_t round_id) {
    auto state = app.round_state.lock();
    return state.poisoned() || state->round_id == round_id;
}

bool set_phase_of_round(App& app, std::uint64_t round_id, Phase phase, std::string_view detail) {
    return set_phase_if_latest(app, round_id, phase, detail).stored;
}

bool fail_round_of(App& app, std::uint64_t round_id, std::string_view detail, std::string_view message,
                   std::chrono::milliseconds hold) {
    std::string line(detail);
    line += ": ";
    line += message;
    log_line(line);
    const ConditionalPhase stored = set_phase_if_latest(app, round_id, Phase::Failed, detail);
    if (!stored.stored) return false;
    spawn_hud_reset(app, stored.generation, hold);
    return true;
}

FailureShown show_failure_of(App& app, std::uint64_t round_id, std::uint64_t account_epoch, std::string_view detail,
                             std::chrono::milliseconds hold) {
    std::optional<std::uint64_t> generation;
    {
        auto state = app.round_state.lock();
        if (!state.poisoned()) {
            if (state->account_epoch != account_epoch) return FailureShown::Dropped;
            if (!hud_is_free_for(*state, round_id)) {
                state->held_failures.push_back(HeldFailure{std::string(detail), hold});
                return FailureShown::Held;
            }
            (void)store_phase(*state, Phase::Failed, detail);
            generation = state->hud_generation;
        }
    }
    emit_phase(app, PhaseChange{Phase::Failed, std::string(detail)});
    hud_show(app);
    spawn_hud_reset(app, generation, hold);
    return FailureShown::Shown;
}

bool end_round_on_hud(App& app, std::uint64_t round_id) {
    PhaseChange change{Phase::Idle, ""};
    {
        auto state = app.round_state.lock();
        if (!state.poisoned()) {
            if (state->round_id != round_id) return false;
            change = store_phase(*state, Phase::Idle, "");
            state->hiding_hud = true;
        }
    }
    emit_phase(app, change);
    hide_then_show_held(app);
    // A round that started just as the HUD was hidden gets it back.
    if (!round_is_latest(app, round_id)) hud_show(app);
    return true;
}

void change_account_phase(App& app, Phase phase) {
    PhaseChange change{phase, ""};
    std::size_t forgotten = 0;
    {
        auto state = app.round_state.lock();
        if (!state.poisoned()) {
            ++state->account_epoch;
            forgotten = state->held_failures.size();
            state->held_failures.clear();
            change = store_phase(*state, phase, "");
        }
    }
    for (std::size_t i = 0; i < forgotten; ++i) log_line(HELD_FAILURE_DROPPED_LINE);
    emit_phase(app, change);
}

bool show_out_of_credits_of(App& app, std::uint64_t round_id, const QuotaOutlook& outlook,
                            std::chrono::milliseconds hold) {
    const ConditionalPhase stored = set_phase_if_latest(app, round_id, Phase::OutOfCredits, out_of_credits_text(outlook));
    if (!stored.stored) return false;
    spawn_hud_reset(app, stored.generation, hold);
    return true;
}

}  // namespace qf
