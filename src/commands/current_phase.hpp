#pragma once
// The HUD page's one source of the round's state, polled every 60 to 200 ms, and the two
// sign-in questions the settings page asks.

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "round/round_state.hpp"
#include "state/app.hpp"

namespace qf {

// The reply of `current_phase`.
struct PhasePayload {
    Phase phase = Phase::Idle;
    std::string detail;
    // The microphone's level; 0 without a live capture, none (null) when not finite.
    std::optional<double> level = 0.0;
    // Set together, while the microphone is open and the round's start is known.
    std::optional<std::uint64_t> elapsed_secs;
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::uint32_t> limit_secs;
    // Whole seconds left, rounded up, only while 1 to 10 remain.
    std::optional<std::uint32_t> remaining_secs;
    bool release_edge = true;
    std::string hotkey;

    bool operator==(const PhasePayload&) const = default;
};

// Seconds left until the limit, rounded up, when that is 1 to 10; none otherwise (also
// once the limit has passed).
[[nodiscard]] std::optional<std::uint32_t> remaining_seconds(std::uint32_t limit_secs, std::uint64_t elapsed_ms);

// The phase name that current_phase last wrote to the log; empty at start.
extern Guarded<std::string> LAST_HUD_PHASE;

// Reads the round's state at `now` (a poisoned lock reads as idle), logs "hud page saw
// <phase>" when the phase differs from the last one logged, and reads the talk key's text
// from settings.json. Never fails.
[[nodiscard]] PhasePayload current_phase(App& app, MonotonicInstant now);
[[nodiscard]] PhasePayload current_phase(App& app);

// {phase, detail, level, elapsed, elapsedMs, limit, remaining, releaseEdge, flat, hotkey}.
[[nodiscard]] Json phase_payload_json(const PhasePayload& payload);

// Whether a valid session is stored.
[[nodiscard]] bool auth_status(App& app);

// The e-mail of the valid stored session ("" when it has none); none without one.
[[nodiscard]] std::optional<std::string> account_email(App& app);

}  // namespace qf
