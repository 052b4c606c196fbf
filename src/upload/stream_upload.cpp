#include "upload/stream_upload.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "account/quota.hpp"
#include "base/thread.hpp"
#include "dictation/wav.hpp"
#include "state/log.hpp"
#include "state/settings.hpp"
#include "upload/request_in_flight.hpp"

namespace qf {

// Everything a stream's feeder, request task, body and handle share.
struct StreamShared {
    Guarded<StreamState> state;
    Guarded<StreamProgress> progress;
    HttpCancel cancel;
    // How the request task ended; `ended` without an outcome means it could not run.
    struct TaskEnd {
        bool ended = false;
        std::optional<StreamOutcome> outcome;
        std::string failure;
    };
    Guarded<TaskEnd> task;
};

namespace {

MonotonicInstant now() { return std::chrono::steady_clock::now(); }

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// The "audio" part of the stream: the channel's chunks, of unknown length. The channel ends
// the body only when every sender is gone and the stream was not aborted; an aborted stream
// fails it, so the request never ends cleanly with part of the recording.
class StreamBody final : public HttpBodySource {
public:
    StreamBody(std::shared_ptr<StreamShared> shared, Receiver<std::string> chunks, std::shared_ptr<HttpWakeSlot> wake)
        : m_shared(std::move(shared)), m_chunks(std::move(chunks)), m_wake(std::move(wake)) {}

    BodyPull pull(std::span<char> buffer) override {
        if (m_shared->progress.copy().aborted) return aborted();
        if (m_offset == m_current.size()) {
            std::optional<std::string> next = m_chunks.try_recv();
            if (!next) {
                if (!m_chunks.closed()) return {PullStatus::Pending, 0, {}};
                auto progress = m_shared->progress.lock();
                if (progress->aborted) return aborted();
                if (!progress->body_done_at) progress->body_done_at = now();
                return {PullStatus::End, 0, {}};
            }
            m_current = std::move(*next);
            m_offset = 0;
        }
        const std::size_t n = std::min(buffer.size(), m_current.size() - m_offset);
        std::memcpy(buffer.data(), m_current.data() + m_offset, n);
        m_offset += n;
        auto progress = m_shared->progress.lock();
        progress->handed += n;
        return {PullStatus::Data, n, {}};
    }

    void set_wake(std::function<void()> wake) override { m_wake->set(std::move(wake)); }

private:
    static BodyPull aborted() { return {PullStatus::Failed, 0, "round aborted"}; }

    std::shared_ptr<StreamShared> m_shared;
    Receiver<std::string> m_chunks;
    std::shared_ptr<HttpWakeSlot> m_wake;
    std::string m_current;  // the chunk being handed over
    std::size_t m_offset = 0;
};

// The request task: the request on a thread of its own and the watch on this one, until a
// reply, the client's error, or a verdict of the watch (which drops the request).
StreamOutcome run_stream_request(RequestInFlight& flight, StreamShared& shared, MonotonicInstant started,
                                 const PolishConfig& config) {
    PeerWatch peer = PeerWatch::starting_at(started);
    for (MonotonicInstant tick = now() + config.watch_interval;; tick += config.watch_interval) {
        if (auto reply = flight.wait_until(tick)) {
            if (*reply) return StreamOutcome{StreamOutcome::Response{std::move(**reply)}};
            if (shared.progress.copy().body_done_at) return StreamOutcome{StreamOutcome::Failed{reply->error()}};
            return StreamOutcome{StreamOutcome::Broken{reply->error().message}};
        }
        const HttpPeerProgress seen = flight.peer_progress();
        std::optional<StreamOutcome> verdict;
        {
            auto progress = shared.progress.lock();
            if (progress->aborted) {
                flight.cancel();
                return StreamOutcome{StreamOutcome::Broken{"round aborted"}};
            }
            verdict = stream_watch_tick(*progress, peer, seen, now(), config);
        }
        if (verdict) {
            flight.cancel();
            return std::move(*verdict);
        }
    }
}

void polish_stream_task(std::shared_ptr<StreamShared> shared, std::shared_ptr<HttpClient> client,
                        HttpRequest request, MonotonicInstant started, PolishConfig config) {
    StreamShared::TaskEnd end;
    std::shared_ptr<HttpCancel> cancel(shared, &shared->cancel);
    auto flight = RequestInFlight::start(std::move(client), std::move(request), std::move(cancel));
    if (flight) {
        end.outcome = run_stream_request(**flight, *shared, started, config);
    } else {
        end.failure = "cannot start the request: " + flight.error();
    }
    end.ended = true;
    shared->task.set(std::move(end));
    shared->task.notify_all();
}

// One step of the feeder: what the capture holds beyond what was taken goes into the body.
// False once the stream has finished or was aborted.
bool feed_stream(StreamShared& shared) {
    if (shared.progress.copy().aborted) return false;
    auto state = shared.state.lock();
    if (state->finished) return false;
    drain_capture(*state, shared.progress);
    return true;
}

// One tick of the feeder; it arms the next unless the stream has finished or was aborted.
void stream_feed_task(TaskRuntime& runtime, std::shared_ptr<StreamShared> shared, std::chrono::milliseconds period) {
    if (!feed_stream(*shared)) return;
    runtime.spawn_after(period, [&runtime, shared, period] { stream_feed_task(runtime, shared, period); });
}

// Log lines of a start go out from the runtime: the press holds the RoundState lock.
void log_later(TaskRuntime& runtime, std::string message) {
    runtime.spawn([message = std::move(message)] { log_line(message); });
}

std::shared_ptr<StreamUpload> unavailable(TaskRuntime& runtime, const std::string& error) {
    log_later(runtime, "polish.stream_unavailable error=" + error);
    return nullptr;
}

}  // namespace

StreamStart read_stream_start(CredentialStore& store) {
    return StreamStart{load_valid_session(store), load_settings().target_language};
}

std::optional<StreamOutcome> stream_watch_tick(const StreamProgress& progress, PeerWatch& peer,
                                               const HttpPeerProgress& seen, MonotonicInstant at,
                                               const PolishConfig& config) {
    const bool body_waits = progress.handed < progress.produced;
    if (const auto idle = peer_idle(peer, seen, body_waits, at)) {
        if (*idle >= config.stall_after) return StreamOutcome{StreamOutcome::Stalled{progress.handed, *idle}};
        return std::nullopt;
    }
    if (!progress.body_done_at) return std::nullopt;  // the feeder has nothing new
    const auto waited = at - std::max(*progress.body_done_at, peer.last_taken_at);
    if (waited >= pacing_deadline(progress.produced, config)) return StreamOutcome{StreamOutcome::NoResponse{waited}};
    if (waited >= config.budget) return StreamOutcome{StreamOutcome::OutOfBudget{}};
    return std::nullopt;
}

void send_stream_chunk(StreamState& state, std::string bytes, Guarded<StreamProgress>& shared) {
    if (bytes.empty()) return;
    state.sent_copy += bytes;
    {
        auto progress = shared.lock();
        progress->produced += bytes.size();
    }
    if (state.sender) state.sender->send(std::move(bytes));  // a closed channel drops it
    if (state.body_wake) state.body_wake->wake();
}

namespace {

// Mono samples dropped at once: enough that the erase is rare, few enough that the
// resampler never holds more than a fraction of a second beyond what it still reads.
constexpr std::uint64_t RESAMPLER_DROP_MIN = 8192;

// Drops the mono samples that no 16 kHz sample still to come reads, in whole periods of the
// two rates, so that the kept samples' positions stay exact: the recording's length never
// makes a drain slower or the finish copy it.
void drop_resampled(StreamState& state) {
    MonoResampler& r = *state.resampler;
    const std::uint64_t common = std::gcd<std::uint64_t>(r.source_rate, 16000);
    const std::uint64_t period_16k = 16000 / common;
    const std::uint64_t period_mono = r.source_rate / common;
    const std::uint64_t periods = r.produced / period_16k;
    const std::uint64_t drop = std::min<std::uint64_t>(periods * period_mono, r.mono.size());
    if (drop < RESAMPLER_DROP_MIN || drop != periods * period_mono) return;
    r.mono.erase(r.mono.begin(), r.mono.begin() + static_cast<std::ptrdiff_t>(drop));
    r.produced -= periods * period_16k;
    state.resampled_before += periods * period_16k;
    state.mixed_before += drop;
}

}  // namespace

void drain_capture(StreamState& state, Guarded<StreamProgress>& progress) {
    if (state.error || !state.encoder || !state.capture) return;
    std::vector<float> mono;
    std::uint32_t rate = 0;
    {
        auto capture = state.capture->lock();
        // A poisoned buffer, or one whose rate is not known yet, gives nothing, and no
        // resampler is made from a guessed rate.
        if (capture.poisoned() || capture->sample_rate == 0) return;
        const std::uint64_t channels = std::max<std::uint16_t>(1, capture->channels);
        const std::uint64_t length = capture->samples.size();
        const std::uint64_t available = length > state.consumed ? length - state.consumed : 0;
        const std::uint64_t taken = available / channels * channels;
        mono = downmix_to_mono(std::span(capture->samples).subspan(state.consumed, taken),
                               static_cast<std::uint16_t>(channels));
        state.consumed += taken;
        rate = capture->sample_rate;
    }
    if (!state.resampler) state.resampler = MonoResampler{{}, 0, rate};
    MonoResampler& resampler = *state.resampler;
    resampler.mono.insert(resampler.mono.end(), mono.begin(), mono.end());
    const std::uint64_t ready =
        ready_16k_samples(state.mixed_before + resampler.mono.size(), resampler.source_rate) - state.resampled_before;
    const std::vector<float> samples = resample_to_16k(resampler, ready);
    drop_resampled(state);
    if (auto pushed = state.encoder->push_pcm(f32_to_i16(samples)); !pushed) {
        state.error = pushed.error();
        return;
    }
    send_stream_chunk(state, state.encoder->take_output(), progress);
}

std::shared_ptr<StreamUpload> stream_upload_request(TaskRuntime& runtime, const Api& api,
                                                    const SharedCaptureBuffer& capture, std::uint32_t limit_secs,
                                                    const StreamStart& start, const StreamConfig& config) {
    if (!UPLOAD_OGG_OPUS.load() || !UPLOAD_STREAMING.load() || !start.session) return nullptr;
    auto request_id = new_request_id();
    if (!request_id) return unavailable(runtime, "request id: " + request_id.error());
    auto encoder = start_opus_stream();
    if (!encoder) return unavailable(runtime, encoder.error());

    auto [sender, receiver] = make_channel<std::string>();
    auto shared = std::make_shared<StreamShared>();
    auto wake = std::make_shared<HttpWakeSlot>();
    const MonotonicInstant started = now();
    {
        auto state = shared->state.lock();
        state->capture = capture;
        state->encoder.emplace(std::move(*encoder));
        state->sender.emplace(std::move(sender));
        state->body_wake = wake;
        send_stream_chunk(*state, state->encoder->take_output(), shared->progress);  // the two header pages
    }

    const auto limit = std::chrono::milliseconds(std::chrono::seconds(limit_secs)) + config.limit_margin;
    auto client = api.client_with_limit(limit);
    if (!client) return unavailable(runtime, "build request: " + client.error());

    std::shared_ptr<StreamUpload> upload(new StreamUpload());
    upload->m_request_id = std::move(*request_id);
    upload->m_url = api.url(POLISH_PATH);
    upload->m_session_token = start.session->session_token;
    upload->m_client_id = start.session->client_id;
    upload->m_target_language = start.target_language;
    upload->m_config = config;
    upload->m_api = &api;
    upload->m_shared = shared;
    upload->m_wake = wake;

    PolishRequest form_of{upload->m_url, upload->m_session_token, upload->m_client_id, upload->m_request_id,
                          upload->m_target_language, nullptr, "audio.opus", "audio/ogg", AudioTrim::Server};
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = upload->m_url;
    request.headers = polish_headers(form_of);
    request.form = polish_form_fields(
        form_of, MultipartPart{"audio", form_of.file_name, form_of.mime_type, {},
                               std::make_shared<StreamBody>(shared, std::move(receiver), wake), std::nullopt});

    auto count = std::make_shared<ThreadCount::Entry>(detail::upload_threads());
    auto task = [shared, count, client = std::shared_ptr<HttpClient>(std::move(*client)), request = std::move(request),
                 started, polish = config.polish]() mutable {
        polish_stream_task(shared, std::move(client), std::move(request), started, polish);
        shared.reset();
        count.reset();
    };
    if (auto spawned = spawn_detached(std::move(task)); !spawned) {
        upload->m_finished = true;  // nothing was sent: there is no request to abort
        return unavailable(runtime, "request task: " + spawned.error());
    }
    const auto period = config.feed_period;
    runtime.spawn_after(period, [&runtime, shared, period] { stream_feed_task(runtime, shared, period); });
    log_later(runtime, "polish.stream_start request_id=" + upload->m_request_id);
    return upload;
}

StreamUpload::~StreamUpload() {
    if (!m_finished) abort();
}

Guarded<StreamState>& StreamUpload::state_for_test() { return m_shared->state; }
Guarded<StreamProgress>& StreamUpload::progress_for_test() { return m_shared->progress; }
std::shared_ptr<Guarded<StreamState>> StreamUpload::shared_state_for_test() {
    return std::shared_ptr<Guarded<StreamState>>(m_shared, &m_shared->state);
}

// Runs under the RoundState lock on the main thread (sign-out, a refused round), so it only
// sets flags: the body fails at its next pull (woken now), the request is cancelled, and the
// feeder stops at its next tick. StreamState is not touched: the feeder may hold it while it
// encodes.
void StreamUpload::abort() {
    m_finished = true;
    {
        auto progress = m_shared->progress.lock();
        progress->aborted = true;
    }
    m_shared->cancel.cancel();
    if (m_wake) m_wake->wake();
}

void catch_up_stream_soon(TaskRuntime& runtime, StreamUpload& upload) {
    // The shared state, not the handle: the task never holds the stream open.
    runtime.spawn([shared = upload.m_shared] { (void)feed_stream(*shared); });
}

Result<Polished, AppError> finish_stream_upload(StreamUpload& upload, const PolishObserver& observer,
                                                const UploadStop& stop) {
    StreamShared& shared = *upload.m_shared;
    const MonotonicInstant started = now();
    std::uint64_t produced = 0;
    std::uint64_t handed = 0;
    {
        auto progress = shared.progress.lock();
        produced = progress->produced;
        handed = progress->handed;
    }
    log_line("polish.stream_release request_id=" + upload.m_request_id + " produced=" + std::to_string(produced) +
             " handed=" + std::to_string(handed));

    auto last_pages = [&]() -> Status {
        auto state = shared.state.lock();
        state->finished = true;
        drain_capture(*state, shared.progress);
        if (state->error) return fail(*state->error);
        std::vector<float> rest;
        if (state->resampler) {
            MonoResampler& resampler = *state->resampler;
            // The whole recording now, as the finishing task counts it.
            const double step = static_cast<double>(resampler.source_rate) / 16000.0;
            const double mixed = static_cast<double>(state->mixed_before + resampler.mono.size());
            const auto upto = static_cast<std::uint64_t>(std::floor(mixed / step));
            if (upto > state->resampled_before) rest = resample_to_16k(resampler, upto - state->resampled_before);
        }
        if (!state->encoder) return fail("stream already finished");
        OpusStreamEncoder encoder = std::move(*state->encoder);
        state->encoder.reset();
        std::string pages = TRY(finish_opus_stream(std::move(encoder), f32_to_i16(rest)));
        send_stream_chunk(*state, std::move(pages), shared.progress);
        state->sender.reset();  // the body ends once it has handed the last page
        if (state->body_wake) state->body_wake->wake();
        return {};
    }();
    if (!last_pages) {
        upload.abort();
        return fail(transport_error("stream encode: " + last_pages.error()));
    }
    upload.m_finished = true;

    if (upload.m_task_taken) return fail(transport_error("polish stream task: already awaited"));
    upload.m_task_taken = true;
    StreamShared::TaskEnd end;
    for (;;) {
        {
            auto task = shared.task.lock();
            if (task.wait_for(upload.m_config.polish.watch_interval,
                              [](const StreamShared::TaskEnd& t) { return t.ended; })) {
                end = std::move(*task);
                break;
            }
        }
        if (stop && stop()) {
            upload.abort();
            return fail(transport_error("polish stream: given up"));
        }
    }
    if (!end.outcome) return fail(transport_error("polish stream task: " + end.failure));

    std::string_view reason;
    {
        auto progress = shared.progress.lock();
        produced = progress->produced;
    }
    auto& outcome = end.outcome->value;
    if (auto* response = std::get_if<StreamOutcome::Response>(&outcome)) {
        log_line("polish.stream_done request_id=" + upload.m_request_id);
        return read_polish_reply(response->reply);
    } else if (auto* failed = std::get_if<StreamOutcome::Failed>(&outcome)) {
        return fail(transport_error("polish stream: " + failed->error.message));
    } else if (std::holds_alternative<StreamOutcome::OutOfBudget>(outcome)) {
        return fail(transport_error("polish stream: out of budget"));
    } else if (auto* stalled = std::get_if<StreamOutcome::Stalled>(&outcome)) {
        observer(PolishEvent{PolishEvent::UploadStall{1, stalled->handed, produced, whole_ms(stalled->idle)}});
        reason = "stall";
    } else if (auto* broken = std::get_if<StreamOutcome::Broken>(&outcome)) {
        handed = shared.progress.copy().handed;
        observer(PolishEvent{PolishEvent::StreamBroken{handed, produced, broken->error}});
        reason = "broken";
    } else {
        const auto& silent = std::get<StreamOutcome::NoResponse>(outcome);
        observer(PolishEvent{PolishEvent::NoResponse{1, produced, whole_ms(silent.waited)}});
        reason = "no_response";
    }

    std::shared_ptr<const std::string> whole_file;
    {
        auto state = shared.state.lock();
        whole_file = std::make_shared<const std::string>(std::move(state->sent_copy));
        state->sent_copy.clear();
    }
    const PolishRequest resend{upload.m_url, upload.m_session_token, upload.m_client_id, upload.m_request_id,
                               upload.m_target_language, std::move(whole_file), "audio.opus", "audio/ogg",
                               AudioTrim::Server};
    const HttpResponse reply =
        TRY(polish_resend(*upload.m_api, resend, started, reason, observer, upload.m_config.polish, stop));
    log_line("polish.stream_done request_id=" + upload.m_request_id);
    return read_polish_reply(reply);
}

}  // namespace qf
