#pragma once
// The round's shared state, its phase, and the HUD helpers through which every refusal or
// failure reaches the HUD window.
//
// RoundState is the one piece of managed state; it lives in a Guarded held by the App.
// Lock order: RoundState before a CaptureBuffer. No one sleeps, waits for the network or
// touches a window while holding it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/quota.hpp"
#include "state/app.hpp"
#include "base/guarded.hpp"
#include "dictation/audio.hpp"
#include "dictation/recording_cue_player.hpp"
#include "base/clock.hpp"
#include "platform/window_host.hpp"

namespace qf {

class StreamUpload;
class AudioFollower;

enum class Phase : std::uint8_t {
    Idle = 0,
    Listening = 1,     // the microphone is open
    Finishing = 2,     // released, the close is pending
    Working = 3,       // the recording is being processed and sent
    NotSignedIn = 4,
    Failed = 5,
    OutOfCredits = 6,
};

// "idle", "listening", ..., "not-signed-in", "failed", "out-of-credits".
[[nodiscard]] std::string_view phase_json(Phase phase);
// The form written into the log: "Idle", "Listening", ..., "OutOfCredits".
[[nodiscard]] std::string_view phase_log_name(Phase phase);
// Not signed in, failed and out of credits: a release while one shows schedules the reset.
[[nodiscard]] bool is_refusal_phase(Phase phase);

// A failed paste of an older round, kept until the newer round is done with the HUD.
struct HeldFailure {
    std::string detail;
    std::chrono::milliseconds hold{0};
};

struct RoundState {
    // Cancels the live round's reminder when dropped.
    std::optional<ReminderHandle> reminder;
    // Present exactly while a round's microphone is open.
    std::optional<Capture> capture;
    // The HUD's detail line for the current phase.
    std::string detail;
    // The live round's streaming upload. Shared ownership only so that this header needs
    // no definition of the upload: its deleter is bound where it is made.
    std::shared_ptr<StreamUpload> stream_upload;
    // Converts and counts the live round's recording while it records; taken out with the
    // capture and handed to the finishing task.
    std::shared_ptr<AudioFollower> audio_follower;
    // When a released round's close is due; set means the release was already accepted.
    std::optional<MonotonicInstant> close_at;
    // When the live round's talk key was let go (with close_at).
    std::optional<MonotonicInstant> released_at;
    // When the latest round's microphone opened.
    std::optional<MonotonicInstant> started_at;
    // Changes whenever the HUD's content changes; only grows.
    std::uint64_t hud_generation = 0;
    // Number of the latest round started; only grows.
    std::uint64_t round_id = 0;
    // The latest round's limit in seconds (1 to 120).
    std::uint32_t limit_secs = 0;
    Phase phase = Phase::Idle;
    // Grows at every sign-in and sign-out: what was held for one account is never shown to
    // the next.
    std::uint64_t account_epoch = 0;
    // Failed pastes of older rounds, shown one after the other once the HUD is free.
    std::deque<HeldFailure> held_failures;
    // From when a round's end stores "idle" until it has hidden the HUD: a failure that
    // comes meanwhile is held, and that end shows it once its hide is done.
    bool hiding_hud = false;
    // Whether the talk key is down, as the key service last reported it.
    bool talk_key_down = false;
};

inline constexpr std::string_view HUD_LABEL = "hud";
inline constexpr LogicalSize HUD_SIZE{480, 148};
inline constexpr std::string_view PHASE_EVENT = "phase";

// A phase stored under the RoundState lock, to be announced once the lock is released.
struct PhaseChange {
    Phase phase = Phase::Idle;
    std::string detail;
};

// Stores the phase and its detail and advances the HUD generation, under a lock the caller
// holds, so that a phase and the state change that causes it are made in one critical
// section. Emit the result with emit_phase after unlocking.
[[nodiscard]] PhaseChange store_phase(RoundState& state, Phase phase, std::string_view detail);

// Emits the "phase" event {"detail", "phase"} to the HUD window; a failure is ignored.
void emit_phase(App& app, const PhaseChange& change);

// Takes the RoundState lock itself (never call it with the lock held): stores the phase
// and detail, advances the HUD generation, unlocks and emits. A poisoned lock skips the
// store; the event is still emitted.
void set_phase(App& app, Phase phase, std::string_view detail);

// Centres the window in the work area of the monitor under the mouse pointer (else the
// window's monitor, else the primary one), in physical pixels. Failures are ignored.
void hud_place(App& app, std::string_view label);

// Place and show, or hide, the HUD window; nothing when it does not exist. Never focus it.
void hud_show(App& app);
void hud_hide(App& app);

// After `delay`, sets phase idle and hides the HUD, unless the HUD generation changed in
// between. Returns at once. This delay, and every hold below, counts from when the HUD is on
// screen: a show still waiting for the HUD's page to draw starts it only once it is done.
void schedule_hud_reset(App& app, std::chrono::milliseconds delay);

// The reset's body: a compare-and-set on the generation remembered when it was scheduled
// (none when the lock was poisoned then); hides the HUD only when it set the phase.
void delayed_hud_reset(App& app, std::optional<std::uint64_t> remembered);

// Logs "<detail>: <message>", sets phase failed with the detail and schedules the reset
// after `hold`, for the generation it stored. Does not show the HUD.
void fail_round(App& app, std::string_view detail, std::string_view message, std::chrono::milliseconds hold);

// Sets the phase and its detail and schedules the reset after `hold`, for the generation it
// stored: a refusal shown at a key press or release.
void show_refusal(App& app, Phase phase, std::string_view detail, std::chrono::milliseconds hold);

// The finishing task's forms of set_phase, fail_round and show_out_of_credits: they act only
// while `round_id` is still the latest round (or the lock is poisoned), compared in the
// critical section that stores the phase, so a round that started meanwhile keeps its HUD.
// fail_round_of logs its line either way. True when they acted.
bool set_phase_of_round(App& app, std::uint64_t round_id, Phase phase, std::string_view detail);
bool fail_round_of(App& app, std::uint64_t round_id, std::string_view detail, std::string_view message,
                   std::chrono::milliseconds hold);
bool show_out_of_credits_of(App& app, std::uint64_t round_id, const QuotaOutlook& outlook,
                            std::chrono::milliseconds hold);

// What became of a failure that the user must see although the HUD was hidden for it.
enum class FailureShown {
    Shown,    // on the HUD now
    Held,     // a newer round has the HUD: shown once that round is done with it
    Dropped,  // the account of `account_epoch` signed out or was replaced: never shown
};

// Shows the HUD with phase failed and the detail, and schedules the reset after `hold`,
// while `round_id` is still the latest round or the HUD is free (idle, no round recording,
// no round's end hiding it); otherwise holds it in RoundState for the end of the round that
// has the HUD, whichever way that round ends (see end_round_on_hud and delayed_hud_reset).
// No log line; no wait.
FailureShown show_failure_of(App& app, std::uint64_t round_id, std::uint64_t account_epoch, std::string_view detail,
                             std::chrono::milliseconds hold);

// A round's successful end: while `round_id` is still the latest round, sets phase idle,
// hides the HUD and then shows a failure held meanwhile; a round that started just as the
// HUD was hidden gets it back. False, with nothing done, when a newer round has the HUD.
bool end_round_on_hud(App& app, std::uint64_t round_id);

// A sign-in or sign-out: sets the phase (with an empty detail) and forgets the failures
// held for the account that was signed in, logging each; a failure of that account's
// rounds that comes later is dropped too.
void change_account_phase(App& app, Phase phase);

// Whether `round_id` is still the latest round (true when the lock is poisoned).
[[nodiscard]] bool round_is_latest(App& app, std::uint64_t round_id);

// Sets phase out of credits with the refill hint ("Back in about {hours} h · ..." when the
// hours are known, else the redeem hint) and schedules the reset after `hold`, for the
// generation it stored. No log line.
void show_out_of_credits(App& app, const QuotaOutlook& outlook, std::chrono::milliseconds hold);

}  // namespace qf
