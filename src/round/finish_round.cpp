#include "round/finish_round.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "account/errcode.hpp"
#include "account/quota.hpp"
#include "account/quota_notice.hpp"
#include "account/session_end.hpp"
#include "base/guarded.hpp"
#include "base/no_destructor.hpp"
#include "base/task_runtime.hpp"
#include "base/thread.hpp"
#include "base/thread_count.hpp"
#include "dictation/opus_upload.hpp"
#include "dictation/round_audio.hpp"
#include "dictation/trim.hpp"
#include "dictation/vad.hpp"
#include "dictation/wav.hpp"
#include "paste/inject.hpp"
#include "round/live_round.hpp"
#include "round/round_state.hpp"
#include "state/history.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"
#include "state/windows.hpp"
#include "upload/polish_upload.hpp"
#include "upload/stream_upload.hpp"

namespace qf {

namespace {

// Below this many milliseconds of speech a recording is not sent.
constexpr std::uint32_t MIN_SPEECH_MS = 128;

constexpr std::string_view NEWER_ROUND_LINE = "a newer round is live; handing the status window back to it";
constexpr std::string_view STOPPED_LINE = "the program is ending; a finishing round stops without its paste";

// Rounds closing or finishing now, for the wait at the program's end. Never destroyed: a task
// still running as the program ends counts itself out while the process exits.
ThreadCount& running_tasks() {
    static NoDestructor<ThreadCount> running;
    return *running;
}

// How often the program's end has stopped the finishing tasks. A plain atomic, never
// destroyed: a task that outlived the wait still reads it.
std::atomic<std::uint64_t> FINISHING_STOPS{0};

struct Task {
    App& app;
    std::uint64_t round_id;
    std::uint64_t account_epoch;
    const RoundConfig& config;
    const FinishingTicket& ticket;

    // Set once the stop was logged.
    mutable bool said_stopped = false;

    // Whether the program's end has stopped the task; says so in the log, once.
    bool stop_for_exit() const {
        if (!ticket.program_ending()) return false;
        if (!said_stopped) log_line(STOPPED_LINE);
        said_stopped = true;
        return true;
    }

    // A refusal: the HUD shows it while this round is the latest; the log line either way.
    void refuse(std::string_view key, std::string_view cause) const {
        if (!fail_round_of(app, round_id, t(key), cause, config.finish_refusal_hold)) log_line(NEWER_ROUND_LINE);
    }

    // Hides the HUD for the paste, unless a newer round has it; a round that started just
    // as it was hidden gets it back.
    void hide_hud() const {
        if (!round_is_latest(app, round_id)) return;
        hud_hide(app);
        if (!round_is_latest(app, round_id)) hud_show(app);
    }

    // A paste that could not be made reaches the user, not only the log: the HUD, hidden for
    // the paste, shows it at once while this round has it, else once the newer round is
    // done with it; never at the program's end, nor to another account.
    void show_failed_paste(const PasteFailure& failure) const {
        const std::string detail = t(failure.key);
        log_line(detail + ": " + failure.cause);
        if (stop_for_exit()) return;
        switch (show_failure_of(app, round_id, account_epoch, detail, config.finish_refusal_hold)) {
            case FailureShown::Shown: break;
            case FailureShown::Held:
                log_line("a newer round has the status window; the failed paste is shown after it");
                break;
            case FailureShown::Dropped:
                log_line("signed out or another account signed in; the failed paste is not shown");
                break;
        }
    }
};

std::string decimal(std::int64_t value) { return std::to_string(value); }

std::string error_cause(const AppError& error) {
    return "code " + decimal(error.code) + " http " + decimal(error.status) + " " + error.message;
}

void log_event(const PolishEvent& event) { log_polish_event(event); }

// Whole milliseconds from `from` to `to`; 0 when `to` is earlier.
std::int64_t whole_ms(MonotonicInstant from, MonotonicInstant to) {
    return to <= from ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// The complete upload of the trimmed recording: Ogg/Opus when the account asks for it
// (WAV when that fails), else WAV.
Result<Polished, AppError> upload_complete(const Task& task, const Session& session, const Settings& settings,
                                           std::string wav) {
    auto request_id = new_request_id();
    if (!request_id) return fail(error_with_key("error.record_failed", "request id: " + request_id.error()));
    const auto began = std::chrono::steady_clock::now();
    PolishRequest request;
    request.url = task.app.api.url(POLISH_PATH);
    request.session_token = session.session_token;
    request.client_id = session.client_id;
    request.request_id = *request_id;
    request.target_language = settings.target_language;
    request.trim = AudioTrim::Client;
    std::string format = "wav";
    request.file_name = "audio.wav";
    request.mime_type = "audio/wav";
    std::optional<std::string> opus;
    if (UPLOAD_OGG_OPUS.load()) {
        auto encoded = encode_ogg_opus(wav);
        if (encoded) {
            opus = std::move(*encoded);
            format = "opus";
            request.file_name = "audio.opus";
            request.mime_type = "audio/ogg";
        } else {
            log_line("polish.encode_failed request_id=" + *request_id + " sending=wav error=" + encoded.error());
        }
    }
    request.audio = std::make_shared<const std::string>(opus ? std::move(*opus) : std::move(wav));
    log_line("polish.encode request_id=" + *request_id + " format=" + format +
             " bytes=" + std::to_string(request.audio->size()) + " ms=" + std::to_string(elapsed_ms(began)));
    return run_polish_upload(task.app.api, request, log_event, task.config.polish,
                             [&task] { return task.ticket.program_ending(); });
}

// What the service's refusal becomes; the token is the one the refused request carried.
void map_error(const Task& task, const AppError& error, std::string_view refused_token) {
    App& app = task.app;
    const std::string cause = error_cause(error);
    switch (error.kind) {
        case ErrorKind::Reauthenticate:
            if (!end_session(app.credentials, app.account_effects, refused_token)) {
                task.refuse("error.retry_later", "session renewed mid-round");
                return;
            }
            delayed_signin_window(app, task.config.signin_window_delay);
            break;
        case ErrorKind::QuotaExhausted:
            mark_quota_exhausted();
            notify_quota_changed(app);
            log_line("out of credits: " + cause);
            if (!show_out_of_credits_of(app, task.round_id,
                                        hours_until_quota_reset(unix_now_secs(*task.config.wall_clock)),
                                        task.config.out_of_credits_hold)) {
                log_line(NEWER_ROUND_LINE);
            }
            return;
        default: break;
    }
    task.refuse(error_i18n_key(error), cause);
}

// The round's text no longer belongs to the account signed in now: nothing of it is kept.
void drop_for_account(const Task& task, std::string_view what) {
    log_line(std::string("signed out or another account signed in while the round finished; ") + std::string(what));
    // The phase the sign-out (or sign-in) showed goes once it has been seen.
    if (round_is_latest(task.app, task.round_id)) schedule_hud_reset(task.app, task.config.finish_refusal_hold);
}

void keep_in_history(const Task& task, const Settings& settings, const Session& session, std::string text,
                     bool written) {
    auto id = new_request_id();
    if (!id) {
        log_line("history record not written: record id: " + id.error());
        return;
    }
    const Record record{*id, unix_now_secs(*task.config.wall_clock), std::move(text), written};
    if (auto added = add_history_record(record, settings.history_retention, session.user_id, *task.config.wall_clock);
        !added) {
        log_line("history record not written: " + added.error());
    }
}

}  // namespace

std::string speech_log_text(const Result<std::uint32_t>& speech) {
    if (speech) return "Ok(" + std::to_string(*speech) + ")";
    std::string text = "Err(\"";
    for (const char c : speech.error()) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': text += "\\\""; break;
            case '\\': text += "\\\\"; break;
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            case '\t': text += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(byte));
                    text += escaped;
                } else {
                    text += c;
                }
        }
    }
    return text + "\")";
}

bool same_account_stored(CredentialStore& store, const Session& used) {
    const std::optional<Session> stored = load_session(store);
    return stored && stored->user_id == used.user_id && stored->email == used.email;
}

void delayed_signin_window(App& app, std::chrono::milliseconds delay) {
    (void)app.runtime.spawn_after(delay, [&app] { show_signin_window(app); });
}

void finish_round(App& app, ClosedRound round, const RoundConfig& config) {
    const Task task{app, round.round_id, round.account_epoch, config, round.finishing};

    // The microphone stops: nothing writes to the buffer any more.
    stop_capture(std::move(round.capture.stream));
    if (task.stop_for_exit()) return;

    // Mono at 16 kHz and the speech count: most of it was made while the round recorded;
    // the rest is copied out of the buffer, whose lock is released at once.
    RoundAudio audio = round.audio ? round.audio->stop_and_take() : RoundAudio{};
    round.audio.reset();
    auto finished = audio.finish(*round.capture.capture_buffer);
    if (!finished) {
        task.refuse("error.record_failed", finished.error());
        return;
    }

    // Trim and WAV, for the complete upload only: a stream was sent as it was spoken
    // and the service trims it, so its finish does not make a file nobody reads. A WAV has
    // no sample exactly when the recording has none (the trim keeps a recording without a
    // voiced frame whole).
    std::string wav;
    if (!round.stream_upload) {
        auto encoded = encode_wav(trim_by_energy(finished->samples));
        if (!encoded) {
            task.refuse("error.record_failed", encoded.error());
            return;
        }
        wav = std::move(*encoded);
    }
    round.capture = Capture{};

    // Nothing worth sending: no sample, a silent microphone, too little speech.
    if (finished->samples.empty()) {
        task.refuse("error.no_audio", "empty clip");
        return;
    }
    log_line("speech " + speech_log_text(finished->speech));
    if (round.peak == 0.0f) {
        task.refuse("error.mic_unavailable", "all-zero capture");
        return;
    }
    if (finished->speech && *finished->speech < MIN_SPEECH_MS) {
        task.refuse("error.no_audio", "no speech (" + std::to_string(*finished->speech) + " ms)");
        return;
    }
    if (task.stop_for_exit()) return;
    const std::optional<Session> session = load_valid_session(app.credentials);
    if (!session) {
        task.refuse("error.not_signed_in", "no session");
        return;
    }

    // The end of the stream, or the whole recording.
    Result<Polished, AppError> result = fail(transport_error("no upload"));
    std::string refused_token;
    if (round.stream_upload) {
        refused_token = round.stream_upload->session_token();
        result = finish_stream_upload(*round.stream_upload, log_event,
                                      [&task] { return task.ticket.program_ending(); });
        round.stream_upload.reset();
    } else {
        log_line("uploading " + std::to_string(wav.size()) + " bytes");
        refused_token = session->session_token;
        result = upload_complete(task, *session, round.settings, std::move(wav));
    }

    // A refusal of the service becomes what the user sees.
    if (!result) {
        if (!task.stop_for_exit()) map_error(task, result.error(), refused_token);
        return;
    }
    const Polished& polished = *result;
    log_line("polished in " + std::to_string(polished.pipeline_latency_ms) + "ms, scenario=" + polished.scenario);

    // The paste, only for the account that dictated it.
    if (!same_account_stored(app.credentials, *session)) {
        drop_for_account(task, "nothing was pasted");
        return;
    }
    // In round order; it waits for the keys as long as the talk key is in use.
    const auto pasted = app.paster.inject_text([&task] { task.hide_hud(); },
                                               round.settings.commit_ime ? CommitIme::Yes : CommitIme::No,
                                               polished.polished_text, std::move(round.paste_turn),
                                               [&app] { return talk_key_in_use(app); });
    const MonotonicInstant pasted_at = config.clock->now();

    // The record, written or not, again only for that account.
    if (same_account_stored(app.credentials, *session)) {
        keep_in_history(task, round.settings, *session, polished.polished_text, pasted.has_value());
    } else {
        log_line("signed out or another account signed in while the round finished; no history record");
    }

    // The outcome.
    if (!pasted) {
        task.show_failed_paste(pasted.error());
        return;
    }
    log_line("injection ok");
    if (round.released_at) {
        log_line("release to paste: " + std::to_string(whole_ms(*round.released_at, pasted_at)) + " ms");
    }
    if (task.stop_for_exit()) return;
    notify_quota_changed(app);
    if (!end_round_on_hud(app, round.round_id)) log_line(NEWER_ROUND_LINE);
}

Status start_finish_round(App& app, ClosedRound round, const RoundConfig& config) {
    return app.runtime.spawn_blocking(
        [&app, round = std::make_shared<ClosedRound>(std::move(round)), config]() mutable {
            set_current_thread_name("round-finish");
            finish_round(app, std::move(*round), config);  // the round, and its count, go with it
        });
}

FinishingTicket::FinishingTicket()
    : m_count(std::make_shared<ThreadCount::Entry>(running_tasks())), m_stops_before(FINISHING_STOPS.load()) {}

bool FinishingTicket::program_ending() const { return FINISHING_STOPS.load() != m_stops_before; }

bool stop_finishing_tasks(App& app, std::chrono::milliseconds paste_limit) {
    ++FINISHING_STOPS;
    return app.paster.stop(paste_limit);
}

bool wait_for_finishing_tasks(std::chrono::milliseconds timeout) {
    return running_tasks().wait_for_none(timeout);
}

}  // namespace qf
