/*
 * Sends a recording held in memory as one multipart POST, judges while it runs whether waiting
 * still makes sense, and resends it at most once. The calling thread loops in
 * polish_upload_request while the request's own thread pulls the body; the two meet in
 * UploadProgress, which is read and written under its lock. Each wake feeds the server's reported
 * progress through peer_idle into PeerWatch, and watch_tick turns that into a stall, a missing
 * reply or a time to wake next. Only those two verdicts lead from run_polish_upload to
 * polish_resend; a reply or a client error settles the upload at once. Both attempts draw on one
 * time budget, counted from the start of the first.
 */
#include "upload/polish_upload.hpp"

#include <algorithm>
#include <cstring>

#include "base/crypto.hpp"
#include "state/log.hpp"
#include "upload/request_in_flight.hpp"

namespace qf {

namespace {

// Merges several lambdas into one visitor, so that std::visit picks the one whose parameter
// matches the held alternative. An alternative added to a variant without a lambda here then fails
// to compile instead of being passed over.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Rounds down, so 1,999,999 ns counts as 1 ms. A negative duration becomes 0, since the cast to
// unsigned would otherwise turn it into a huge number.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

MonotonicInstant now() { return std::chrono::steady_clock::now(); }

// Since when the reply is awaited: the body's end, or the server's last take after it.
MonotonicInstant reply_awaited_since(MonotonicInstant body_done_at, const PeerWatch& peer) {
    return std::max(body_done_at, peer.last_taken_at);
}

// The watch's verdict on one tick, under the progress lock; none keeps waiting, until `due`
// at the latest. The body has ended once the server has taken all of it.
std::optional<AttemptOutcome> watch_tick(const UploadProgress& progress, PeerWatch& peer, const HttpPeerProgress& seen,
                                         MonotonicInstant at, ResponseWatch watch, std::chrono::nanoseconds deadline,
                                         const PolishConfig& config, std::optional<MonotonicInstant>& due) {
    // Cleared first, so that a wake-up time from an earlier tick does not survive a tick that sets
    // none.
    due.reset();
    // An unset body_done_at means the body still holds bytes. While any wait, in the body or in
    // the connection, only the stall clock counts and the reply deadline is not looked at.
    if (const auto idle = peer_idle(peer, seen, !progress.body_done_at, at)) {
        if (*idle >= config.stall_after) return AttemptOutcome{AttemptOutcome::Stalled{progress.handed, *idle}};
        due = verdict_due(peer, config, std::nullopt);
        return std::nullopt;
    }
    if (watch == ResponseWatch::On) {
        // body_done_at is set here: peer_idle gives none only when nothing waits, which includes
        // the body having ended.
        const MonotonicInstant since = reply_awaited_since(*progress.body_done_at, peer);
        const auto waited = at - since;
        // The wait restarts from a later take by the server. With a 20 s deadline, a body handed
        // over at 2 s and last taken from at 5 s gives NoResponse at 25 s, not at 22 s.
        if (waited >= deadline) return AttemptOutcome{AttemptOutcome::NoResponse{waited}};
        due = verdict_due(peer, config, since + deadline);
    }
    return std::nullopt;
}

// "http=<status>", "timeout", "error" or "stalled": how a resend ended, for its log line.
std::string retry_result_text(const AttemptOutcome& outcome) {
    return std::visit(Overloaded{
                          [](const AttemptOutcome::Response& r) { return "http=" + std::to_string(r.reply.status); },
                          [](const AttemptOutcome::Failed& f) {
                              return std::string(f.error.kind == HttpErrorKind::Timeout ? "timeout" : "error");
                          },
                          [](const AttemptOutcome::Stalled&) { return std::string("stalled"); },
                          [](const AttemptOutcome::NoResponse&) { return std::string("error"); },
                      },
                      outcome.value);
}

}  // namespace

// Updates `watch` on each call, so call it once per tick and in time order. A take restarts the
// quiet clock even if more bytes still wait; without a take, the clock runs on only if bytes
// waited at the last tick and wait now.
std::optional<std::chrono::nanoseconds> peer_idle(PeerWatch& watch, const HttpPeerProgress& seen, bool body_waits,
                                                  MonotonicInstant at) {
    // The body may be fully handed over while bytes still sit unsent in the connection; those
    // count as waiting too.
    const bool waits = body_waits || seen.waiting > 0;
    if (seen.taken != watch.taken) {
        // Counted from the take itself, not from the tick that saw it: a verdict then lands
        // on time, not up to a tick (or two, with the ticks' jitter) late.
        const MonotonicInstant taken_at = seen.taken_at ? std::min(*seen.taken_at, at) : at;
        watch.taken = seen.taken;
        watch.last_taken_at = taken_at;
        watch.quiet_since = taken_at;
    } else if (!waits || !watch.waited) {
        // Time in which nothing waited must not count towards a stall. If bytes appear after a 10
        // s pause, the tick that first sees them reports 0 idle, not 10 s.
        watch.quiet_since = at;
    }
    // Stored only now, because the branch above needs the value of the previous tick.
    watch.waited = waits;
    if (!waits) return std::nullopt;
    return at - watch.quiet_since;
}

// Reads the `waited` and `quiet_since` that peer_idle has just stored, so it must come after that
// call in the same tick.
std::optional<MonotonicInstant> verdict_due(const PeerWatch& peer, const PolishConfig& config,
                                            std::optional<MonotonicInstant> reply_due) {
    if (peer.waited) return peer.quiet_since + config.stall_after;
    return reply_due;
}

std::string polish_event_text(const PolishEvent& event) {
    using E = PolishEvent;
    auto n = [](auto value) { return std::to_string(static_cast<std::uint64_t>(value)); };
    return std::visit(Overloaded{
                          [&](const E::UploadStall& e) {
                              return "polish.upload_stall attempt=" + n(e.attempt) + " handed=" + n(e.handed) +
                                     " total=" + n(e.total) + " idle_ms=" + n(e.idle_ms);
                          },
                          [&](const E::NoResponse& e) {
                              return "polish.no_response attempt=" + n(e.attempt) + " total=" + n(e.total) +
                                     " waited_ms=" + n(e.waited_ms);
                          },
                          [&](const E::StreamBroken& e) {
                              // The attempt number is fixed because the event carries none: only
                              // the first attempt can be a stream, and the resend is a complete
                              // upload.
                              return "polish.stream_broken attempt=1 handed=" + n(e.handed) + " total=" + n(e.total) +
                                     " error=" + e.error;
                          },
                          [&](const E::RetryStart& e) {
                              return "polish.retry_start attempt=2 connection=fresh reason=" + e.reason +
                                     " elapsed_ms=" + n(e.elapsed_ms);
                          },
                          [&](const E::RetryResult& e) {
                              return "polish.retry_result result=" + e.result + " elapsed_ms=" + n(e.elapsed_ms);
                          },
                      },
                      event.value);
}

void log_polish_event(const PolishEvent& event) { log_line(polish_event_text(event)); }

Result<std::string> new_request_id() {
    const std::string hex = TRY(random_uuid_v4_hex());
    // Cuts 32 hex digits into groups of 8, 4, 4, 4 and 12; the four hyphens bring the length to
    // 36.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// With the defaults, 48,000 bytes at 32,000 a second give one whole second and a rest of 16,000
// bytes, or 500,000,000 ns; with the 10 s grace the deadline is 11.5 s. No audio leaves the grace
// alone.
std::chrono::nanoseconds pacing_deadline(std::uint64_t total_bytes, const PolishConfig& config) {
    // A configured rate of 0 is read as 1, which keeps the divisions below defined.
    const std::uint64_t rate = std::max<std::uint64_t>(1, config.pacing_rate_bytes_per_sec);
    const auto grace = std::chrono::duration_cast<std::chrono::nanoseconds>(config.response_grace);
    // Whole seconds and the rest apart, so that no product overflows; a count no recording
    // reaches saturates instead of wrapping.
    const std::uint64_t secs = total_bytes / rate;
    // The second held back leaves room for rest_ns, which is always under one second.
    const auto longest = std::chrono::nanoseconds::max() - grace - std::chrono::seconds(1);
    if (secs >= static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(longest).count())) {
        return std::chrono::nanoseconds::max();
    }
    const std::uint64_t rest_ns = (total_bytes % rate) * 1'000'000'000ull / rate;
    return grace + std::chrono::seconds(secs) + std::chrono::nanoseconds(rest_ns);
}

// Both attempts build their headers from the same request, so a resend carries the same
// X-Request-ID as the attempt it replaces.
std::vector<HttpHeader> polish_headers(const PolishRequest& request) {
    return {{"Authorization", "Bearer " + request.session_token},
            {"X-Client-ID", request.client_id},
            {"X-Request-ID", request.request_id}};
}

std::vector<MultipartPart> polish_form_fields(const PolishRequest& request, MultipartPart audio) {
    // A plain text field: no file name, no type, no body source and no announced length. The audio
    // part fills those in and leaves the text empty.
    MultipartPart language{"target_language", std::nullopt, std::nullopt, request.target_language, nullptr, std::nullopt};
    std::vector<MultipartPart> form;
    if (request.trim == AudioTrim::Server) {
        form.push_back({"audio_trim", std::nullopt, std::nullopt, "server", nullptr, std::nullopt});
        form.push_back(std::move(language));
        form.push_back(std::move(audio));
    } else {
        form.push_back(std::move(audio));
        form.push_back(std::move(language));
    }
    return form;
}

BodyPull upload_body_next_chunk(const std::string& audio, Guarded<UploadProgress>& shared, std::span<char> buffer) {
    const MonotonicInstant at = now();
    auto progress = shared.lock();
    // Empty audio ends on the first pull. The end time is set only if still unset, so a further
    // pull does not push the reply deadline back.
    if (progress->handed >= audio.size()) {
        if (!progress->body_done_at) progress->body_done_at = at;
        return {PullStatus::End, 0, {}};
    }
    const auto offset = static_cast<std::size_t>(progress->handed);
    // The smallest of the piece limit, the client's buffer and what is left. With a large buffer,
    // 40,000 bytes go out as 16,384, 16,384 and 7,232.
    const std::size_t n = std::min({UPLOAD_PIECE_BYTES, buffer.size(), audio.size() - offset});
    std::memcpy(buffer.data(), audio.data() + offset, n);
    progress->handed += n;
    // A body of announced length may not be asked again once it is whole: it ends here.
    if (progress->handed == audio.size()) progress->body_done_at = at;
    return {PullStatus::Data, n, {}};
}

BodyPull UploadBody::pull(std::span<char> buffer) { return upload_body_next_chunk(*m_audio, *m_progress, buffer); }

AttemptOutcome polish_upload_request(const Api& api, const PolishRequest& request,
                                     std::chrono::milliseconds client_limit, ResponseWatch watch,
                                     const PolishConfig& config, const UploadStop& stop) {
    const std::uint64_t total = request.audio ? request.audio->size() : 0;
    // A request without audio is sent with an empty body part, so that UploadBody has a string to
    // refer to.
    const auto audio = request.audio ? request.audio : std::make_shared<const std::string>();
    const auto deadline = pacing_deadline(total, config);
    const MonotonicInstant started = now();
    // Shared ownership, because the request's thread can go on pulling for a while after this
    // function has cancelled it and returned.
    auto progress = std::make_shared<Guarded<UploadProgress>>();
    PeerWatch peer = PeerWatch::starting_at(started);
    auto failed = [](std::string text) {
        return AttemptOutcome{AttemptOutcome::Failed{HttpError{HttpErrorKind::Other, std::move(text)}}};
    };

    auto client = api.client_with_limit(client_limit);
    // Failures before anything is sent come back as Failed, like the client's own errors, and so
    // cause no resend.
    if (!client) return failed(client.error());
    HttpRequest http_request;
    http_request.method = HttpMethod::Post;
    http_request.url = request.url;
    http_request.headers = polish_headers(request);
    http_request.form = polish_form_fields(
        request, MultipartPart{"audio", request.file_name, request.mime_type, {},
                               std::make_shared<UploadBody>(audio, progress), total});
    auto flight = RequestInFlight::start(std::shared_ptr<HttpClient>(std::move(*client)), std::move(http_request),
                                         std::make_shared<HttpCancel>());
    if (!flight) return failed("cannot start the request: " + flight.error());

    MonotonicInstant tick = started + config.watch_interval;
    std::optional<MonotonicInstant> due;
    for (;;) {
        // Wakes at the next tick or at the verdict's due time, whichever is first. If a stall
        // falls due at 8.1 s and the next tick is at 8.25 s, it wakes at 8.1 s. A reply that is
        // there on waking wins over a stop or a verdict.
        if (auto reply = (*flight)->wait_until(due ? std::min(tick, *due) : tick)) {
            if (!*reply) return AttemptOutcome{AttemptOutcome::Failed{std::move(reply->error())}};
            return AttemptOutcome{AttemptOutcome::Response{std::move(**reply)}};
        }
        // Looked at after each wake without a reply, so a caller's wish to stop is noticed within
        // about one watch interval.
        if (stop && stop()) {
            (*flight)->cancel();
            return AttemptOutcome{AttemptOutcome::Failed{HttpError{HttpErrorKind::Cancelled, "given up"}}};
        }
        const HttpPeerProgress seen = (*flight)->peer_progress();
        const MonotonicInstant at = now();
        std::optional<AttemptOutcome> verdict;
        {
            // Held for the verdict only, not during the wait above: each pull of the body needs
            // the same lock.
            auto body = progress->lock();
            verdict = watch_tick(*body, peer, seen, at, watch, deadline, config, due);
        }
        if (verdict) {
            (*flight)->cancel();  // ending the attempt drops the request in flight
            return std::move(*verdict);
        }
        while (tick <= at) tick += config.watch_interval;
    }
}

// `started` must be the start of the first attempt, not of the resend, since the budget and both
// logged times are counted from it.
Result<HttpResponse, AppError> polish_resend(const Api& api, const PolishRequest& request, MonotonicInstant started,
                                             std::string_view reason, const PolishObserver& observer,
                                             const PolishConfig& config, const UploadStop& stop) {
    if (stop && stop()) return fail(transport_error("polish request: " + std::string(reason) + ", given up"));
    const auto elapsed = now() - started;
    // With the budget used up, it returns before the observer hears of a retry, so a RetryStart
    // event means that a resend was really attempted.
    if (elapsed >= config.budget) {
        return fail(transport_error("polish request: " + std::string(reason) + ", no budget left to resend"));
    }
    // The first attempt's time is taken off: after 30 s of a 180 s budget the resend gets 150 s. A
    // rest below one millisecond would round down to 0, so at least 1 ms is passed on.
    const auto remaining = std::max(std::chrono::milliseconds(1),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(config.budget - elapsed));
    observer(PolishEvent{PolishEvent::RetryStart{std::string(reason), whole_ms(elapsed)}});
    // Without the reply watch, a silent server is bounded by the client's time limit, which is the
    // rest of the budget. A stalled body is still caught.
    AttemptOutcome outcome = polish_upload_request(api, request, remaining, ResponseWatch::Off, config, stop);
    observer(PolishEvent{PolishEvent::RetryResult{retry_result_text(outcome), whole_ms(now() - started)}});
    if (auto* response = std::get_if<AttemptOutcome::Response>(&outcome.value)) return std::move(response->reply);
    if (auto* failed = std::get_if<AttemptOutcome::Failed>(&outcome.value)) {
        return fail(transport_error("polish resend: " + failed->error.message));
    }
    if (std::holds_alternative<AttemptOutcome::Stalled>(outcome.value)) {
        return fail(transport_error("polish resend stalled"));
    }
    return fail(transport_error("polish resend: no response"));  // the resend has no such watch
}

Result<Polished, AppError> read_polish_reply(const HttpResponse& reply) {
    return read_envelope<Polished>(reply, "polish", read_polished);
}

Result<Polished, AppError> run_polish_upload(const Api& api, const PolishRequest& request,
                                             const PolishObserver& observer, const PolishConfig& config,
                                             const UploadStop& stop) {
    const MonotonicInstant started = now();
    const std::uint64_t total = request.audio ? request.audio->size() : 0;
    // The first attempt may use the whole budget; the resend gets only what an early verdict
    // leaves over.
    AttemptOutcome first = polish_upload_request(api, request, config.budget, ResponseWatch::On, config, stop);
    std::string_view reason;
    if (auto* response = std::get_if<AttemptOutcome::Response>(&first.value)) {
        return read_polish_reply(response->reply);
    } else if (auto* failed = std::get_if<AttemptOutcome::Failed>(&first.value)) {
        // Not resent, whatever the client's error was: its time limit, a failed connection or the
        // caller's stop.
        return fail(transport_error("polish request: " + failed->error.message));
    } else if (auto* stalled = std::get_if<AttemptOutcome::Stalled>(&first.value)) {
        observer(PolishEvent{PolishEvent::UploadStall{1, stalled->handed, total, whole_ms(stalled->idle)}});
        // The reasons are string literals, so the view stays valid through the resend.
        reason = "stall";
    } else {
        const auto& silent = std::get<AttemptOutcome::NoResponse>(first.value);
        observer(PolishEvent{PolishEvent::NoResponse{1, total, whole_ms(silent.waited)}});
        reason = "no_response";
    }
    // An error of the resend is returned from here by TRY, so only a real reply, of whatever
    // status, gets read below.
    const HttpResponse reply = TRY(polish_resend(api, request, started, reason, observer, config, stop));
    return read_polish_reply(reply);
}

}  // namespace qf
