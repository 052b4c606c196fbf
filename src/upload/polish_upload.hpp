#pragma once
// The complete upload: one multipart POST of a finished recording to "/polish", its body
// pulled from memory in pieces, a watch that gives up on a stalled body or a silent server,
// at most one resend on a fresh connection within one time budget, and the diagnostic
// "polish." events. The streaming upload shares the form, the events and the resend.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/api.hpp"
#include "account/errcode.hpp"
#include "account/payloads.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"

namespace qf {

inline constexpr std::string_view POLISH_PATH = "/polish";
// The largest piece of audio handed to the HTTP client at once, so progress is known to
// within one piece.
inline constexpr std::size_t UPLOAD_PIECE_BYTES = 16'384;

// Every timing of an upload; the defaults are the production values.
struct PolishConfig {
    std::uint64_t pacing_rate_bytes_per_sec = 32'000;  // how fast the service takes audio in
    std::chrono::milliseconds stall_after{8'000};       // a body that has not moved this long stalled
    std::chrono::milliseconds response_grace{10'000};   // base of the no-response deadline
    std::chrono::milliseconds budget{180'000};          // the first attempt and the resend together
    std::chrono::milliseconds watch_interval{250};
};

// Who trimmed the audio: the client (a finished recording), or nobody yet (streamed audio,
// which the form asks the service to trim).
enum class AudioTrim { Client, Server };

struct PolishRequest {
    std::string url;  // the API base followed by "/polish"
    std::string session_token;
    std::string client_id;
    std::string request_id;       // UUID version 4, hyphenated; also "X-Request-ID"
    std::string target_language;  // "source" = no translation
    std::shared_ptr<const std::string> audio;  // shared read-only by both attempts
    std::string file_name;  // "audio.opus" or "audio.wav"
    std::string mime_type;  // "audio/ogg" or "audio/wav"
    AudioTrim trim = AudioTrim::Client;
};

// Shared by one attempt's body and its watch.
struct UploadProgress {
    std::uint64_t handed = 0;  // audio bytes given to the HTTP client
    std::optional<MonotonicInstant> body_done_at;  // when the last piece was handed
};

// What a watch has seen of the server from tick to tick. A body moves when the server takes
// bytes, not when the HTTP client does: the system's send buffer can take a whole recording
// from the client while the server has stopped reading.
struct PeerWatch {
    MonotonicInstant quiet_since;    // since when the server took nothing while bytes waited
    MonotonicInstant last_taken_at;  // when the server was last seen taking bytes
    std::uint64_t taken = 0;         // what it had taken at the last tick
    bool waited = true;              // whether bytes waited for it at the last tick

    // A watch that starts at `at` with bytes waiting (the request's own, to begin with).
    [[nodiscard]] static PeerWatch starting_at(MonotonicInstant at) {
        return PeerWatch{.quiet_since = at, .last_taken_at = at};
    }
};

// One tick of a watch at `at`, with the client's latest report and whether the body still
// holds bytes the client has not taken. While bytes wait for the server (in the body or in
// the connection), how long it has taken none of them, counted from the first tick that
// saw them wait or from when the server was last seen taking some (the client's own time of
// it, else the tick that saw it); none while nothing waits.
[[nodiscard]] std::optional<std::chrono::nanoseconds> peer_idle(PeerWatch& watch, const HttpPeerProgress& seen,
                                                                bool body_waits, MonotonicInstant at);

// When a watch's verdict falls due if the server takes nothing more: the stall's end while
// bytes wait for it, else `reply_due` (the no-response deadline, when one counts). The watch
// wakes then rather than at its next tick, so the verdict lands on time.
[[nodiscard]] std::optional<MonotonicInstant> verdict_due(const PeerWatch& peer, const PolishConfig& config,
                                                          std::optional<MonotonicInstant> reply_due);

struct AttemptOutcome {
    struct Response {
        HttpResponse reply;  // any status
    };
    struct Failed {
        HttpError error;  // no connection, refused TLS, the time limit, ...
    };
    struct Stalled {
        std::uint64_t handed = 0;
        std::chrono::nanoseconds idle{0};
    };
    struct NoResponse {
        std::chrono::nanoseconds waited{0};
    };
    std::variant<Response, Failed, Stalled, NoResponse> value;
};

// A diagnostic event of an upload; each becomes one "polish." log line.
struct PolishEvent {
    struct UploadStall {
        std::uint8_t attempt = 1;
        std::uint64_t handed = 0;
        std::uint64_t total = 0;
        std::uint64_t idle_ms = 0;
    };
    struct NoResponse {
        std::uint8_t attempt = 1;
        std::uint64_t total = 0;
        std::uint64_t waited_ms = 0;
    };
    struct StreamBroken {
        std::uint64_t handed = 0;
        std::uint64_t total = 0;
        std::string error;
    };
    struct RetryStart {
        std::string reason;  // "stall", "broken" or "no_response"
        std::uint64_t elapsed_ms = 0;
    };
    struct RetryResult {
        std::string result;  // "http=<status>", "timeout", "error" or "stalled"
        std::uint64_t elapsed_ms = 0;
    };
    std::variant<UploadStall, NoResponse, StreamBroken, RetryStart, RetryResult> value;
};

// Receives every event on the upload's own thread; must not block.
using PolishObserver = std::function<void(const PolishEvent&)>;

// Whether the caller gave up on the upload (the program is ending), looked at on every tick
// of the watch: the request in flight is dropped and no resend starts. Empty: never.
using UploadStop = std::function<bool()>;

// The event's log line.
[[nodiscard]] std::string polish_event_text(const PolishEvent& event);
// The observer the finishing task uses: one log line per event.
void log_polish_event(const PolishEvent& event);

// A new request id: a random UUID version 4, lower-case and hyphenated (36 characters).
[[nodiscard]] Result<std::string> new_request_id();

// How long after the body ended a reply may take: the grace plus the time the service
// needs to take in `total_bytes` at the pacing rate.
[[nodiscard]] std::chrono::nanoseconds pacing_deadline(std::uint64_t total_bytes, const PolishConfig& config = {});

// "Authorization", "X-Client-ID" and "X-Request-ID".
[[nodiscard]] std::vector<HttpHeader> polish_headers(const PolishRequest& request);

// The form around the "audio" part: "audio" then "target_language" for trimmed audio;
// "audio_trim" = "server", "target_language", then "audio" for streamed audio.
[[nodiscard]] std::vector<MultipartPart> polish_form_fields(const PolishRequest& request, MultipartPart audio);

// The "audio" part of a complete upload: the recording, announced with its length and
// pulled in pieces of at most UPLOAD_PIECE_BYTES that record their progress.
class UploadBody final : public HttpBodySource {
public:
    UploadBody(std::shared_ptr<const std::string> audio, std::shared_ptr<Guarded<UploadProgress>> progress)
        : m_audio(std::move(audio)), m_progress(std::move(progress)) {}
    BodyPull pull(std::span<char> buffer) override;

private:
    std::shared_ptr<const std::string> m_audio;
    std::shared_ptr<Guarded<UploadProgress>> m_progress;
};

// The next piece of an attempt's body into `buffer` (upload_body_next_chunk): the body
// ends once every byte was handed, and body_done_at is set when the last piece goes.
[[nodiscard]] BodyPull upload_body_next_chunk(const std::string& audio, Guarded<UploadProgress>& progress,
                                              std::span<char> buffer);

// Whether an attempt's watch looks for a missing reply once the body has ended.
enum class ResponseWatch { On, Off };

// One attempt on a fresh connection with its own client (time limit `client_limit`) and
// progress. Blocks the calling thread until the attempt ends.
[[nodiscard]] AttemptOutcome polish_upload_request(const Api& api, const PolishRequest& request,
                                                   std::chrono::milliseconds client_limit, ResponseWatch watch,
                                                   const PolishConfig& config = {}, const UploadStop& stop = {});

// The one resend of an upload, within what is left of the budget counted from `started`.
// `reason` is "stall", "broken" or "no_response". The reply (any status), or an AppError of
// kind Transport.
[[nodiscard]] Result<HttpResponse, AppError> polish_resend(const Api& api, const PolishRequest& request,
                                                           MonotonicInstant started, std::string_view reason,
                                                           const PolishObserver& observer,
                                                           const PolishConfig& config = {},
                                                           const UploadStop& stop = {});

// The whole complete upload: the first attempt, at most one resend after a stall or a
// missing reply, and the reply read through the envelope.
[[nodiscard]] Result<Polished, AppError> run_polish_upload(const Api& api, const PolishRequest& request,
                                                           const PolishObserver& observer,
                                                           const PolishConfig& config = {},
                                                           const UploadStop& stop = {});

// A reply of "/polish" read as its Polished data (context "polish").
[[nodiscard]] Result<Polished, AppError> read_polish_reply(const HttpResponse& reply);

}  // namespace qf
