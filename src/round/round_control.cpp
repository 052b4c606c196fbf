/*
 * Drives a round from press to close. A press passes the refusal checks, opens the microphone
 * under the RoundState lock and sets a timer for the limit; a release sets a second, usually
 * earlier one. Whichever fires first gets the round through close_round, which moves the recording
 * out of the state and starts the finishing task. A held `capture` is what marks a round as live,
 * and the round id tells a late timer that its round is gone.
 */
#include "round/round_control.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "account/quota.hpp"
#include "account/quota_notice.hpp"
#include "account/session_store.hpp"
#include "base/task_runtime.hpp"
#include "dictation/audio.hpp"
#include "dictation/round_audio.hpp"
#include "round/finish_round.hpp"
#include "round/round_state.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"
#include "state/settings.hpp"

namespace qf {

std::atomic<std::uint64_t> LIMIT_REFRESH_AT{0};

namespace {

std::chrono::nanoseconds limit_duration(std::uint32_t limit_secs, const RoundConfig& config) {
    return config.limit_second * limit_secs;
}

std::string_view mic_error_key(MicError::Kind kind) {
    switch (kind) {
        case MicError::Kind::AccessDenied: return "error.mic_access_off";
        case MicError::Kind::ConsentPending: return "error.mic_consent_pending";
        case MicError::Kind::Unavailable: return "error.mic_unavailable";
    }
    // The switch has no default, so a compiler can warn when a new kind is left out; a value
    // outside the enum still gets a text here.
    return "error.mic_unavailable";
}

void refuse_microphone(App& app, const MicError& error, const RoundConfig& config) {
    hud_show(app);
    if (error.kind == MicError::Kind::AccessDenied) open_mic_privacy_settings();
    fail_round(app, t(mic_error_key(error.kind)), error.display(), config.mic_failure_hold);
}

// The round the press started, for what follows once the lock is released.
struct Started {
    std::uint64_t round_id = 0;
    std::uint32_t limit_secs = 0;
};

// Under the RoundState lock: opens the microphone and starts what runs beside it.
Result<Started, MicError> start_round(App& app, RoundState& state, std::uint32_t limit_secs,
                                      const std::optional<StreamStart>& stream_start, const RoundConfig& config) {
    // Both refusals come before the first write to the state, so a press that fails here leaves
    // the round id and the other fields as they were.
    if (MIC_PROBE_ACTIVE.load()) return fail(MicError::consent_pending());
    auto opened = open_capture(app.audio_input, limit_secs);
    if (!opened) return fail(opened.error());
    // The stream and the follower below both take the capture's buffer, so they are started before
    // `opened` is moved into the state.
    state.stream_upload = stream_start ? stream_upload_request(app.runtime, app.api, opened->capture_buffer,
                                                               limit_secs, *stream_start, config.stream)
                                       : nullptr;
    // Dropping an older follower only tells it to end.
    state.audio_follower = start_audio_follower(opened->capture_buffer, config.audio_follow_period);
    state.capture = std::move(*opened);
    // Read after the microphone has opened, so the time the opening took does not count against
    // the recording limit.
    const MonotonicInstant started_at = config.clock->now();
    state.started_at = started_at;
    // The reminder gets the limit's own second and clock; with others it would drift from the
    // deadline it announces.
    ReminderConfig reminder = config.reminder;
    reminder.second = config.limit_second;
    reminder.clock = config.clock;
    // Assigning cancels the reminder held before.
    state.reminder = start_reminder(app.audio_output, started_at, limit_secs, reminder);
    state.limit_secs = limit_secs;
    state.released_at.reset();
    // Timers of earlier rounds carry the old number: once this goes from 7 to 8, one still holding
    // 7 does nothing.
    state.round_id += 1;
    return Started{state.round_id, limit_secs};
}

}  // namespace

bool claim_limit_refresh(std::uint64_t now_secs, std::uint64_t interval_secs) {
    std::uint64_t last = LIMIT_REFRESH_AT.load();
    for (;;) {
        // The first test covers a clock set back and keeps the unsigned subtraction from wrapping.
        // With a last request at 100 and an interval of 5, a press at 104 is not due and one at
        // 105 is.
        const bool due = now_secs < last || now_secs - last >= interval_secs;
        if (!due) return false;
        // A failed exchange puts the value now stored into `last`, so the next pass judges against
        // the press that won, or simply tries again after a spurious failure.
        if (LIMIT_REFRESH_AT.compare_exchange_weak(last, now_secs)) return true;
    }
}

void on_hotkey_pressed(App& app, PressSource source, const RoundConfig& config) {
    const bool from_key = source == PressSource::TalkKey;
    const auto hold = from_key ? config.key_refusal_hold : config.toggle_refusal_hold;

    // The checks run in a fixed order, session, credits, limit, and the first that refuses decides
    // what the user sees. None of them holds the RoundState lock.
    if (!load_valid_session(app.credentials)) {
        log_line("hotkey pressed while signed out");
        hud_show(app);
        show_refusal(app, Phase::NotSignedIn, "", hold);
        return;
    }
    const std::uint64_t now_secs = unix_now_secs(*config.wall_clock);
    if (const QuotaOutlook outlook = hours_until_quota_reset(now_secs); outlook.kind != OutlookKind::NotExhausted) {
        log_line("hotkey pressed with no credits left");
        hud_show(app);
        show_out_of_credits(app, outlook, hold);
        return;
    }
    const std::optional<std::uint32_t> server_limit = server_recording_limit();
    // Zero counts as missing: a round with that limit would reach its deadline the moment it
    // started.
    if (!server_limit || *server_limit == 0) {
        hud_show(app);
        fail_round(app, t("error.limit_unknown"), "no recording limit from the server yet",
                   from_key ? config.key_refusal_hold : config.toggle_limit_refusal_hold);
        if (claim_limit_refresh(now_secs, config.limit_refresh_interval_secs)) notify_quota_changed(app);
        return;
    }
    // Read now, so that starting the stream under the lock reads neither the credential
    // store nor a file. Only worth it when the stream may start at all.
    std::optional<StreamStart> stream_start;
    if (UPLOAD_OGG_OPUS.load() && UPLOAD_STREAMING.load()) stream_start = read_stream_start(app.credentials);

    std::optional<Result<Started, MicError>> outcome;
    {
        auto state = app.round_state.lock();
        // Tested in the same hold of the lock that starts the round, so of two presses at once
        // only one can open a microphone.
        if (state.poisoned() || state->capture) return;  // a press during a live round does nothing
        // The capped value goes to the capture, the stream, the reminder, the timer and the
        // release deadline alike, so all of them end at the same length.
        const std::uint32_t limit_secs = std::min(*server_limit, RECORDING_LIMIT_CAP_SECS);
        outcome = start_round(app, *state, limit_secs, stream_start, config);
    }
    if (!*outcome) {
        refuse_microphone(app, outcome->error(), config);
        return;
    }
    // The limit timer is not cancelled when a release closes the round first; it finds the capture
    // gone or another id and ends. It holds `app` by reference, so `app` must outlive it.
    const Started started = **outcome;
    (void)app.runtime.spawn_after(limit_duration(started.limit_secs, config),
                                  [&app, id = started.round_id, config] { round_limit_reached(app, id, config); });
    log_line("listening");
    hud_show(app);
    set_phase(app, Phase::Listening, "");
}

MonotonicInstant release_close_at(MonotonicInstant started_at, std::uint32_t limit_secs, MonotonicInstant now,
                                  const RoundConfig& config) {
    // With a limit of 120 s and a tail of 500 ms, a release at 30 s closes at 30.5 s, but one at
    // 119.8 s closes at 120 s, not 120.3 s.
    const MonotonicInstant deadline =
        started_at + std::chrono::duration_cast<MonotonicInstant::duration>(limit_duration(limit_secs, config));
    return std::min(deadline, now + config.release_tail);
}

void on_hotkey_released(App& app, const RoundConfig& config) {
    const MonotonicInstant now = config.clock->now();
    std::optional<std::chrono::milliseconds> refusal_hold;
    std::optional<MonotonicInstant> close_at;
    std::uint64_t round_id = 0;
    {
        auto state = app.round_state.lock();
        if (state.poisoned()) return;
        if (!state->capture) {
            switch (state->phase) {
                case Phase::NotSignedIn: refusal_hold = config.release_hold_not_signed_in; break;
                case Phase::Failed: refusal_hold = config.release_hold_failed; break;
                case Phase::OutOfCredits: refusal_hold = config.release_hold_out_of_credits; break;
                // A key let go after its round closed at the limit also comes here while that
                // round is working, and leaves the HUD alone.
                default: return;
            }
        } else if (state->started_at && !state->close_at) {
            close_at = release_close_at(*state->started_at, state->limit_secs, now, config);
            // Marks the release as handled: a second one finds it set and schedules no second
            // close.
            state->close_at = close_at;
            state->released_at = now;
            state->reminder.reset();  // cancels it
            // Written directly, because set_phase is not called while the lock is held.
            state->phase = Phase::Finishing;
            state->detail.clear();
            state->hud_generation += 1;
            round_id = state->round_id;
        } else {
            return;  // a release of this round was already handled
        }
    }
    if (refusal_hold) {
        log_line("refusal held until release");
        schedule_hud_reset(app, *refusal_hold);
        return;
    }
    // Time has passed since `now` was read, and the limit's deadline may already be behind; a
    // negative wait becomes zero and the close runs at once. A 500 ms tail read 2 ms later waits
    // 498 ms.
    const auto delay = std::max(std::chrono::nanoseconds::zero(),
                                std::chrono::duration_cast<std::chrono::nanoseconds>(*close_at - config.clock->now()));
    (void)app.runtime.spawn_after(delay, [&app, round_id, config] { close_round(app, round_id, config); });
}

void round_limit_reached(App& app, std::uint64_t round_id, const RoundConfig& config) {
    {
        auto state = app.round_state.lock();
        // Only an early way out before the log line. The lock is released before close_round,
        // which repeats the test, so a release's close slipping in between does no harm.
        if (state.poisoned() || !state->capture || state->round_id != round_id) return;
    }
    log_line("no release edge arrived; closing the round at the limit");
    close_round(app, round_id, config);
}

void close_round(App& app, std::uint64_t round_id, const RoundConfig& config) {
    ClosedRound round;
    round.round_id = round_id;
    // Before the round can be taken: a round that starts after this one then pastes after it,
    // whichever text comes first. A close that finds nothing to do gives it up at once.
    round.paste_turn = app.paster.take_turn(round_id);
    {
        auto state = app.round_state.lock();
        // Whoever passes this test owns the round: the capture is taken out in the same hold, so
        // the limit timer and the release's timer cannot both close it.
        if (state.poisoned() || !state->capture || state->round_id != round_id) return;
        state->close_at.reset();
        round.released_at = std::exchange(state->released_at, std::nullopt);
        round.account_epoch = state->account_epoch;
        state->phase = Phase::Working;
        state->reminder.reset();
        round.capture = std::move(*state->capture);
        state->capture.reset();
        round.stream_upload = std::move(state->stream_upload);
        round.audio = std::move(state->audio_follower);
    }
    // The stream's backlog is encoded on the runtime while the finishing task gets going.
    if (round.stream_upload) catch_up_stream_soon(app.runtime, *round.stream_upload);
    float level = 0.0f;
    {
        // The microphone is still running, so the buffer is read under its own lock; if that is
        // poisoned, both values stay 0.
        auto buffer = round.capture.capture_buffer->lock();
        if (!buffer.poisoned()) {
            level = buffer->level;
            round.peak = buffer->peak;
        }
    }
    char line[96];
    std::snprintf(line, sizeof line, "capture peak=%.4f last_level=%.4f", static_cast<double>(round.peak),
                  static_cast<double>(level));
    log_line(line);
    // A press since the unlock has started a newer round, whose "listening" stays.
    (void)set_phase_of_round(app, round_id, Phase::Working, "");
    // Loaded at the close, so a setting changed while the user was speaking already applies to
    // this round.
    round.settings = load_settings();
    if (auto started = start_finish_round(app, std::move(round), config); !started) {
        // The round's microphone and stream went with the task that could not run.
        fail_round(app, t("error.record_failed"), "finishing task: " + started.error(), config.finish_refusal_hold);
    }
}

}  // namespace qf
