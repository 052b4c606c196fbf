#pragma once
// Round control: the talk key's press starts a round when one may start, its release
// schedules the close a short tail later, the limit closes a round whose release never
// came, and the close hands the recording to the finishing task.
//
// Every step meets the others at the RoundState lock, holds it only for its own short
// change (the press also opens the microphone and starts the stream under it) and never
// calls set_phase, sleeps or touches a window while holding it. Timers and the finishing
// task carry the round_id of their round and do nothing once it has changed.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.hpp"
#include "dictation/recording_cue_player.hpp"
#include "state/app.hpp"
#include "upload/polish_upload.hpp"
#include "upload/stream_upload.hpp"

namespace qf {

// Every timing of a round; the defaults are the production values.
struct RoundConfig {
    // The length of one second of the recording limit (the limit timer, the close deadline,
    // the reminder's due time); tests shorten it.
    std::chrono::nanoseconds limit_second = std::chrono::seconds(1);
    // From the release to the close: the end of the last word is still recorded.
    std::chrono::milliseconds release_tail{500};

    // How long a refusal at the press stays on the HUD: from the talk key until its release
    // (at most this long), from a "toggle" this long (the missing recording limit its own).
    std::chrono::milliseconds key_refusal_hold{60'000};
    std::chrono::milliseconds toggle_refusal_hold{4'000};
    std::chrono::milliseconds toggle_limit_refusal_hold{3'000};
    std::chrono::milliseconds mic_failure_hold{3'000};
    // After the release of a refused press, by the refusal shown.
    std::chrono::milliseconds release_hold_not_signed_in{4'000};
    std::chrono::milliseconds release_hold_failed{3'000};
    std::chrono::milliseconds release_hold_out_of_credits{4'000};
    // A press without a recording limit asks for the account stats at most this often.
    std::uint64_t limit_refresh_interval_secs = 5;

    // The finishing task: how long its refusal and the out-of-credits answer stay shown, and
    // when the sign-in window opens after the service ended the session.
    std::chrono::milliseconds finish_refusal_hold{3'000};
    std::chrono::milliseconds out_of_credits_hold{4'000};
    std::chrono::milliseconds signin_window_delay{1'000};
    // How often the recording is converted and counted while the round records.
    std::chrono::milliseconds audio_follow_period{200};

    // The reminder (its second is limit_second, its clock `clock`), the streaming upload and
    // the complete upload.
    ReminderConfig reminder;
    StreamConfig stream;
    PolishConfig polish;

    const WallClock* wall_clock = &system_wall_clock();
    const MonotonicClock* clock = &system_monotonic_clock();
};

// Unix seconds when a press without a recording limit last asked for a refresh; 0 at start.
extern std::atomic<std::uint64_t> LIMIT_REFRESH_AT;

// Whether a press at `now_secs` asks for the account stats again, and if so notes `now_secs`
// (one of several presses at once wins). A clock set back to before the last request makes
// it due at once instead of waiting until the clock has caught up.
[[nodiscard]] bool claim_limit_refresh(std::uint64_t now_secs, std::uint64_t interval_secs);

// What started a press: the talk key, or a later launch's "toggle".
enum class PressSource { TalkKey, Toggle };

// A press: refused with a HUD phase when signed out, out of credits, without a recording
// limit or while the microphone probe runs; ignored while a round is live; otherwise the
// microphone opens and the round starts ("listening").
void on_hotkey_pressed(App& app, PressSource source, const RoundConfig& config = {});

// A release: the first one of a live round schedules its close at the earlier of the tail's
// end and the limit; after a refused press it lets the refusal go a little later.
void on_hotkey_released(App& app, const RoundConfig& config = {});

// When a release at `now` closes a round that started at `started_at` with `limit_secs`:
// the earlier of now + tail and the limit's deadline.
[[nodiscard]] MonotonicInstant release_close_at(MonotonicInstant started_at, std::uint32_t limit_secs,
                                                MonotonicInstant now, const RoundConfig& config);

// The limit timer's end: closes the round when it is still live and still round `round_id`.
void round_limit_reached(App& app, std::uint64_t round_id, const RoundConfig& config = {});

// Closes round `round_id` if it is live: takes its microphone (still running), its stream
// and its audio out of RoundState, shows "working" and starts the finishing task on a
// thread of its own. A close meant for an older round, or a second close, does nothing.
void close_round(App& app, std::uint64_t round_id, const RoundConfig& config = {});

}  // namespace qf
