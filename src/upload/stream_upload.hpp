#pragma once
// The streaming upload: started at the key press next to the microphone, it keeps one
// multipart POST to "/polish" open whose "audio" part is an Ogg/Opus stream fed every
// 200 ms from the capture buffer; the finishing task sends its last page and reads the
// reply. A stream that stalls, breaks or gets no answer is sent again whole through the
// complete upload's resend.
//
// Lock order: StreamState, then the capture buffer (released before encoding), then
// StreamProgress. The press holds RoundState while it starts a stream, and a dropped handle
// takes only StreamProgress (never StreamState), so RoundState comes before StreamProgress.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "account/api.hpp"
#include "account/session_store.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/task_runtime.hpp"
#include "dictation/audio.hpp"
#include "dictation/opus_upload.hpp"
#include "platform/credential_store.hpp"
#include "platform/http.hpp"
#include "upload/polish_upload.hpp"

namespace qf {

struct StreamConfig {
    PolishConfig polish;
    std::chrono::milliseconds feed_period{200};
    // Added to the recording limit for the request's whole-request time limit.
    std::chrono::milliseconds limit_margin{181'000};
};

// What the press reads before it takes the RoundState lock, so that starting a stream under
// that lock reads neither the credential store nor a file.
struct StreamStart {
    std::optional<Session> session;  // a valid session, or none
    std::string target_language;     // the settings' output language
};

// The valid session and the output language, read now.
[[nodiscard]] StreamStart read_stream_start(CredentialStore& store);

// What the feeder and the finish share, behind its mutex.
struct StreamState {
    std::string sent_copy;  // every byte pushed into the body, in order: the file for a resend
    SharedCaptureBuffer capture;
    std::uint64_t consumed = 0;  // interleaved samples of the capture already taken
    // Made at the first drain that learns the capture's rate. It holds only the mono samples
    // still to be read: `resampled_before` 16 kHz samples and `mixed_before` mono samples
    // were dropped from its front (whole periods of both rates, so positions stay exact).
    std::optional<MonoResampler> resampler;
    std::uint64_t resampled_before = 0;
    std::uint64_t mixed_before = 0;
    std::optional<OpusStreamEncoder> encoder;  // none once finished
    std::optional<std::string> error;          // the first encode error
    std::optional<Sender<std::string>> sender;  // the body's channel; dropped when finished
    std::shared_ptr<HttpWakeSlot> body_wake;    // tells a waiting body that a chunk is there
    bool finished = false;
};

// What the body, the watch and send_stream_chunk share, behind its mutex.
struct StreamProgress {
    std::optional<MonotonicInstant> body_done_at;  // when the body handed its end
    std::uint64_t produced = 0;  // bytes pushed into the channel
    std::uint64_t handed = 0;    // bytes the body gave to the HTTP client
    bool aborted = false;
};

struct StreamOutcome {
    struct Response {
        HttpResponse reply;
    };
    struct Failed {  // the client's error after the body had ended
        HttpError error;
    };
    struct Stalled {
        std::uint64_t handed = 0;
        std::chrono::nanoseconds idle{0};
    };
    struct Broken {  // the client's error while the body had not ended
        std::string error;
    };
    struct NoResponse {
        std::chrono::nanoseconds waited{0};
    };
    struct OutOfBudget {};
    std::variant<Response, Failed, Stalled, Broken, NoResponse, OutOfBudget> value;
};

struct StreamShared;

// The handle RoundState holds from the press until the round closes. Dropping it before
// finish_stream_upload aborts the stream: the request is cancelled and its body fails, so
// the service never takes a shortened recording for a whole one. The drop never waits.
class StreamUpload {
public:
    ~StreamUpload();
    StreamUpload(const StreamUpload&) = delete;
    StreamUpload& operator=(const StreamUpload&) = delete;

    [[nodiscard]] const std::string& request_id() const { return m_request_id; }
    // The token the request carries (a refusal of it ends that session, not a newer one).
    [[nodiscard]] const std::string& session_token() const { return m_session_token; }

    // Test hooks: the shared state, and the progress.
    [[nodiscard]] Guarded<StreamState>& state_for_test();
    [[nodiscard]] Guarded<StreamProgress>& progress_for_test();
    // The shared state kept alive as the feeder keeps it, for a test that holds its lock
    // across the handle's drop.
    [[nodiscard]] std::shared_ptr<Guarded<StreamState>> shared_state_for_test();

private:
    StreamUpload() = default;
    void abort();

    friend std::shared_ptr<StreamUpload> stream_upload_request(TaskRuntime&, const Api&, const SharedCaptureBuffer&,
                                                               std::uint32_t, const StreamStart&, const StreamConfig&);
    friend Result<Polished, AppError> finish_stream_upload(StreamUpload&, const PolishObserver&, const UploadStop&);
    friend void catch_up_stream_soon(TaskRuntime&, StreamUpload&);

    std::string m_request_id;
    std::string m_url;
    std::string m_session_token;
    std::string m_client_id;
    std::string m_target_language;
    StreamConfig m_config;
    const Api* m_api = nullptr;
    std::shared_ptr<StreamShared> m_shared;
    std::shared_ptr<HttpWakeSlot> m_wake;  // the body's, so an abort reaches a waiting body at once
    bool m_finished = false;
    bool m_task_taken = false;
};

// Starts a streaming upload of the round whose microphone just opened, or gives none (the
// round then uses the complete upload): silently when either upload flag is off or there is
// no session, with a "polish.stream_unavailable" line when it cannot start. Called by the
// press under the RoundState lock: it returns at once and writes its log line from the
// runtime, not from the caller's thread.
[[nodiscard]] std::shared_ptr<StreamUpload> stream_upload_request(TaskRuntime& runtime, const Api& api,
                                                                  const SharedCaptureBuffer& capture,
                                                                  std::uint32_t limit_secs, const StreamStart& start,
                                                                  const StreamConfig& config = {});

// Moves what is new in the capture buffer through the encoder into the channel (the caller
// holds the StreamState lock).
void drain_capture(StreamState& state, Guarded<StreamProgress>& progress);

// Pushes one chunk into the body and keeps its copy.
void send_stream_chunk(StreamState& state, std::string bytes, Guarded<StreamProgress>& progress);

// The request task's watch on one tick, with what it has seen of the server and the
// client's latest report: Stalled, NoResponse or OutOfBudget, or none to go on waiting.
// While the feeder has nothing new and the server has taken everything, no time counts.
[[nodiscard]] std::optional<StreamOutcome> stream_watch_tick(const StreamProgress& progress, PeerWatch& peer,
                                                             const HttpPeerProgress& seen, MonotonicInstant now,
                                                             const PolishConfig& config);

// One step of the feeder on `runtime` as soon as a worker is free: what the capture holds
// beyond what was taken goes through the encoder into the body. The close asks for it, so
// that the audio the periodic feeder had not yet taken is encoded while the finishing task
// starts and counts the speech, and ending the stream has only its last pages left. It does
// not end the stream, and does nothing once the stream has ended or was aborted.
void catch_up_stream_soon(TaskRuntime& runtime, StreamUpload& upload);

// Ends the stream at the finish of its round: the last audio, the end-of-stream page, the
// reply read through the envelope; after a stall, a break or no response, the stream's own
// pages sent again whole by polish_resend. Called once, by the finishing task. A stop while
// it waits aborts the stream.
[[nodiscard]] Result<Polished, AppError> finish_stream_upload(StreamUpload& upload, const PolishObserver& observer,
                                                              const UploadStop& stop = {});

}  // namespace qf
