#pragma once
// The finishing task: one closed round becomes text in the user's window. It packages the
// recording, refuses one that holds nothing worth sending, ends the streaming upload or
// sends the whole recording, maps the service's refusals to what the user sees, pastes the
// text, keeps it in the history and gives the HUD back.
//
// It runs on a thread of its own: the audio work, the pauses of the paste and the history
// file never hold up the task runtime, where a new round's stream is fed.
//
// A task whose round is no longer the latest (a newer round started after this one closed)
// leaves the HUD and the phase to that round: it only logs, and still does what concerns the
// account (the session, the credits, the history); a paste it could not make is shown once
// that round is done with the HUD. A task whose account was signed out or replaced while it
// ran pastes nothing and keeps no record.
//
// The rounds' pastes go in round order: each round takes its turn as it closes.
//
// At the program's end the tasks stop at their next step (an upload in flight is given up,
// no paste starts and one under way presses no keys, nothing more is shown; a text that came
// is kept as not written), and the end waits for them before the services they use go.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "account/payloads.hpp"
#include "account/session_store.hpp"
#include "base/result.hpp"
#include "base/thread_count.hpp"
#include "dictation/audio.hpp"
#include "paste/inject.hpp"
#include "round/round_control.hpp"
#include "state/app.hpp"
#include "state/settings.hpp"

namespace qf {

class AudioFollower;
class StreamUpload;

// One round from its close until its finishing task ends: the wait at the program's end
// counts it, and the stop there reaches it.
class FinishingTicket {
public:
    FinishingTicket();
    // Whether the program's end has stopped the finishing tasks since this round closed.
    [[nodiscard]] bool program_ending() const;

private:
    std::shared_ptr<ThreadCount::Entry> m_count;
    std::uint64_t m_stops_before = 0;
};

// What close_round hands to the finishing task; the task owns all of it.
struct ClosedRound {
    // The round counts as finishing from its close on, not only once its thread runs: a wait
    // for the finishing tasks then also waits for a close still on its way to starting one.
    // First, so that it goes last.
    FinishingTicket finishing;
    // The round's turn to paste, taken as it closed; none: after every turn taken.
    PasteTurn paste_turn;
    Settings settings;  // read when the round closed
    Capture capture;    // the still-running input stream and its buffer
    float peak = 0.0f;  // the capture's largest absolute sample
    std::shared_ptr<StreamUpload> stream_upload;  // none: the complete upload
    std::shared_ptr<AudioFollower> audio;         // none: the whole recording is converted here
    std::uint64_t round_id = 0;
    // The account's epoch in RoundState when the round closed: a failure is shown only to it.
    std::uint64_t account_epoch = 0;
    // When the talk key was let go, on the config's clock; none for a round closed at its limit.
    std::optional<MonotonicInstant> released_at;
};

// The task's body, on the calling thread. Its only effects are the HUD, the log, the
// session, the credits, the paste and the history record. A pasted round that was released
// logs "release to paste: N ms", the whole milliseconds from the release to the paste on the
// config's clock.
void finish_round(App& app, ClosedRound round, const RoundConfig& config = {});

// Starts finish_round on a thread of its own. Fails with the system's text.
[[nodiscard]] Status start_finish_round(App& app, ClosedRound round, const RoundConfig& config = {});

// Opens the sign-in window after `delay` (the service has just ended the session).
void delayed_signin_window(App& app, std::chrono::milliseconds delay);

// "Ok(240)" or "Err(\"vad model: ...\")": the speech result as the log shows it.
[[nodiscard]] std::string speech_log_text(const Result<std::uint32_t>& speech);

// Whether the stored session (expired or not) still belongs to the account of `used`: the
// same user id and e-mail. A renewal keeps the account; a sign-out or another sign-in does not.
[[nodiscard]] bool same_account_stored(CredentialStore& store, const Session& used);

// At the program's end, before the user's clipboard is put back: every round closing or
// finishing now stops at its next step, and the pastes stop (see Paster::stop), waiting at
// most `paste_limit` for one under way. False when a paste still runs.
[[nodiscard]] bool stop_finishing_tasks(App& app, std::chrono::milliseconds paste_limit);

// Waits until no round is closing or finishing any more; false on timeout.
[[nodiscard]] bool wait_for_finishing_tasks(std::chrono::milliseconds timeout);

}  // namespace qf
