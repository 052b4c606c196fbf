/*
 * Builds the HUD page's picture of the running round and turns it into JSON. current_phase copies
 * the round's fields out under its lock, logs a phase change once the locks are free, and then
 * adds the talk key's values. The last logged phase is shared between calls, so repeated polls of
 * one phase write one line. The two session questions at the end ask for the stored session on
 * each call.
 */
#include "commands/current_phase.hpp"

#include <cmath>

#include "account/session_store.hpp"
#include "state/hotkey_route.hpp"
#include "state/log.hpp"
#include "surface/tray.hpp"

namespace qf {

Guarded<std::string> LAST_HUD_PHASE;

namespace {

// The round's part of the payload, read under its lock.
void read_round(App& app, MonotonicInstant now, PhasePayload& payload) {
    auto state = app.round_state.lock();
    if (state.poisoned()) return;  // the idle payload
    if (state->capture) {
        const SharedCaptureBuffer& shared = state->capture->capture_buffer;
        float level = 0.0f;
        // No buffer, or a poisoned one, leaves the level at 0. Its lock is taken inside the
        // round's lock; code that took the two in the opposite order could deadlock.
        if (shared) {
            auto buffer = shared->lock();
            if (!buffer.poisoned()) level = buffer->level;
        }
        payload.level = std::isfinite(level) ? std::optional<double>(level) : std::nullopt;
        if (state->started_at) {
            auto since = now - *state->started_at;
            // A `now` earlier than the start would be negative and wrap to a huge count in the
            // unsigned cast.
            if (since < decltype(since)::zero()) since = decltype(since)::zero();
            const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
            payload.elapsed_secs = ms / 1000;
            payload.elapsed_ms = ms;
            payload.limit_secs = state->limit_secs;
            payload.remaining_secs = remaining_seconds(state->limit_secs, ms);
        }
    }
    payload.phase = state->phase;
    payload.detail = state->detail;
}

void note_phase_seen(Phase phase) {
    const std::string_view name = phase_log_name(phase);
    {
        auto last = LAST_HUD_PHASE.lock();
        if (last.poisoned() || *last == name) return;
        last->assign(name);
    }
    log_line("hud page saw " + std::string(name));
}

// Keys without a value are sent as null rather than left out.
template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::optional<std::uint32_t> remaining_seconds(std::uint32_t limit_secs, std::uint64_t elapsed_ms) {
    // limit_secs × 1000 fits 64 bits whatever the limit.
    const std::uint64_t limit_ms = static_cast<std::uint64_t>(limit_secs) * 1000;
    // Checked before the subtraction, which would wrap below zero. With a limit of 60 s, 49,999 ms
    // leaves 10,001 ms, rounded up to 11, so none; 50,000 ms gives 10, 59,999 ms gives 1, and
    // 60,000 ms gives 0, so none.
    if (elapsed_ms > limit_ms) return std::nullopt;
    const std::uint64_t left_ms = limit_ms - elapsed_ms;
    const std::uint64_t secs = left_ms / 1000 + (left_ms % 1000 != 0 ? 1 : 0);
    if (secs < 1 || secs > 10) return std::nullopt;
    return static_cast<std::uint32_t>(secs);
}

PhasePayload current_phase(App& app, MonotonicInstant now) {
    PhasePayload payload;
    read_round(app, now, payload);
    // The log line comes after both round locks are released.
    note_phase_seen(payload.phase);
    payload.release_edge = hotkey_route() != HotkeyRoute::Manual;
    payload.hotkey = settings_hotkey();
    return payload;
}

PhasePayload current_phase(App& app) { return current_phase(app, std::chrono::steady_clock::now()); }

Json phase_payload_json(const PhasePayload& payload) {
    Json out = Json::object();
    out["phase"] = std::string(phase_json(payload.phase));
    out["detail"] = payload.detail;
    out["level"] = or_null(payload.level);
    out["elapsed"] = or_null(payload.elapsed_secs);
    out["elapsedMs"] = or_null(payload.elapsed_ms);
    out["limit"] = or_null(payload.limit_secs);
    out["remaining"] = or_null(payload.remaining_secs);
    out["releaseEdge"] = payload.release_edge;
    out["flat"] = false;
    out["hotkey"] = payload.hotkey;
    return out;
}

bool auth_status(App& app) { return load_valid_session(app.credentials).has_value(); }

std::optional<std::string> account_email(App& app) {
    auto session = load_valid_session(app.credentials);
    if (!session) return std::nullopt;
    return session->email;
}

}  // namespace qf
