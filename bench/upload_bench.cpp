// The client's work after the key is released, for a round of 30 s captured at 48 kHz
// stereo:
// - streaming: from finish_stream_upload being called until the body has handed its last
//   byte to the connection (the body's end), against a connection that only pulls the body,
//   and against the service double over HTTPS when the tests are built;
// - complete upload: the preparation of the WAV and of the Ogg/Opus file;
// beside the bare libopus encoding of the same 30 s.

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <thread>

#include "account/quota.hpp"
#include "dictation/audio.hpp"
#include "dictation/opus_upload.hpp"
#include "dictation/trim.hpp"
#include "dictation/wav.hpp"
#include "platform/fake/http.hpp"
#include "upload/request_in_flight.hpp"
#include "speechlike.hpp"
#include "upload/stream_upload.hpp"
#ifdef QUILLFEN_BENCH_WITH_DOUBLE
#include "platform/linux/http.hpp"
#include "service/service_double.hpp"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t CAPTURE_RATE = 48000;
constexpr std::uint16_t CAPTURE_CHANNELS = 2;
constexpr std::size_t ROUND_SECONDS = 30;

const std::vector<float>& round_capture() {
    static const std::vector<float> samples = qf::bench::speechlike_stereo(ROUND_SECONDS * CAPTURE_RATE, CAPTURE_RATE);
    return samples;
}

// A connection that takes the body as fast as it is given and answers at once.
class PullingHttp final : public qf::Http {
public:
    qf::Result<std::unique_ptr<qf::HttpClient>> client(const qf::HttpClientOptions&) override {
        return std::unique_ptr<qf::HttpClient>(std::make_unique<Client>());
    }
    void end_requests() override {}

private:
    class Client final : public qf::HttpClient {
    public:
        qf::Result<qf::HttpResponse, qf::HttpError> send(const qf::HttpRequest& request, const qf::HttpCancel* cancel,
                                                         qf::HttpProgressSlot* progress) override {
            for (const auto& part : request.form) {
                if (!part.source) continue;
                std::string bytes;
                auto pulled = qf::FakeHttp::pull_to_end(*part.source, bytes, cancel, [progress](std::size_t n) {
                    if (progress) progress->report(qf::HttpPeerProgress{n, 0});
                });
                if (!pulled) return qf::fail(std::move(pulled.error()));
            }
            return qf::HttpResponse{200, {}, R"({"code":0,"data":{"polished_text":"ok"}})"};
        }
    };
};

// One streamed round up to its release: the whole capture but its last `undrained_ms`
// already encoded and handed over, as the feeder leaves it (at most one feed period, 200 ms).
struct StreamedRound {
    qf::SharedCaptureBuffer capture = std::make_shared<qf::Guarded<qf::CaptureBuffer>>();
    std::shared_ptr<qf::StreamUpload> upload;

    bool start(qf::TaskRuntime& runtime, const qf::Api& api, const qf::Session& session, std::size_t undrained_ms) {
        const auto& all = round_capture();
        const std::size_t tail = undrained_ms * CAPTURE_RATE / 1000 * CAPTURE_CHANNELS;
        {
            auto b = capture->lock();
            b->sample_rate = CAPTURE_RATE;
            b->channels = CAPTURE_CHANNELS;
            b->samples.reserve(all.size());
            b->samples.assign(all.begin(), all.end() - static_cast<std::ptrdiff_t>(tail));
        }
        qf::StreamConfig config;
        config.feed_period = std::chrono::hours(1);  // the bench drains by hand
        upload = qf::stream_upload_request(runtime, api, capture, 60, qf::StreamStart{session, "source"}, config);
        if (!upload) return false;
        {
            auto state = upload->state_for_test().lock();
            qf::drain_capture(*state, upload->progress_for_test());
        }
        {
            auto b = capture->lock();
            b->samples.insert(b->samples.end(), all.end() - static_cast<std::ptrdiff_t>(tail), all.end());
        }
        // Wait until the connection has taken everything produced so far.
        const auto deadline = Clock::now() + 30s;
        for (;;) {
            auto p = upload->progress_for_test().lock();
            if (p->handed == p->produced) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
};

void run_finish(benchmark::State& state, const qf::Api& api, const qf::Session& session) {
    qf::UPLOAD_OGG_OPUS.store(true);
    qf::UPLOAD_STREAMING.store(true);
    qf::TaskRuntime runtime(1);
    for (auto _ : state) {
        StreamedRound round;
        if (!round.start(runtime, api, session, static_cast<std::size_t>(state.range(0)))) {
            state.SkipWithError("the stream did not start");
            break;
        }
        const auto called = Clock::now();
        auto result = qf::finish_stream_upload(*round.upload, [](const qf::PolishEvent&) {});
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        const auto body_done = round.upload->progress_for_test().copy().body_done_at;
        if (!body_done) {
            state.SkipWithError("the body did not end");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*body_done - called).count());
    }
    (void)qf::wait_for_upload_threads_for_test(std::chrono::seconds(10));
    qf::reset_quota_module_for_test();
}

// Release to the body's last byte, the connection only pulling.
void BM_StreamFinish30s(benchmark::State& state) {
    PullingHttp http;
    const qf::Api api(http, "https://bench.example");
    run_finish(state, api, qf::Session{"tok", "client", 4'000'000'000, "", ""});
}
// Argument: milliseconds of audio the feeder had not taken yet (200: it was about to run; 0:
// it had just run).
BENCHMARK(BM_StreamFinish30s)->Arg(200)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

#ifdef QUILLFEN_BENCH_WITH_DOUBLE
// The same over HTTPS to the service double on loopback.
void BM_StreamFinish30sOverHttps(benchmark::State& state) {
    qf::test::ServiceDouble service;
    std::string error;
    if (!service.start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto issued = service.issue_session("bench@example.com");
    qf::CurlHttp http(qf::CurlHttpSettings{service.ca_file()});
    const qf::Api api(http, service.base_url());
    run_finish(state, api, qf::Session{issued.session_token, issued.client_id, issued.expires_at, "", ""});
}
BENCHMARK(BM_StreamFinish30sOverHttps)->Arg(200)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
#endif

// The recording as the complete route makes it: mono, 16 kHz.
std::vector<float> mono_16k() {
    const auto& all = round_capture();
    auto mono = qf::downmix_to_mono(all, CAPTURE_CHANNELS);
    const double step = CAPTURE_RATE / 16000.0;
    const auto upto = static_cast<std::uint64_t>(std::floor(static_cast<double>(mono.size()) / step));
    qf::MonoResampler resampler{std::move(mono), 0, CAPTURE_RATE};
    return qf::resample_to_16k(resampler, upto);
}

// ... then trimmed and packaged as WAV.
std::string prepare_wav() {
    const auto kept = qf::trim_by_energy(mono_16k());
    return qf::encode_wav(kept).value_or("");
}

void BM_CompleteUploadWav30s(benchmark::State& state) {
    for (auto _ : state) {
        auto wav = prepare_wav();
        benchmark::DoNotOptimize(wav);
    }
}
BENCHMARK(BM_CompleteUploadWav30s)->Unit(benchmark::kMillisecond);

void BM_CompleteUploadOggOpus30s(benchmark::State& state) {
    for (auto _ : state) {
        auto ogg = qf::encode_ogg_opus(prepare_wav());
        benchmark::DoNotOptimize(ogg);
    }
}
BENCHMARK(BM_CompleteUploadOggOpus30s)->Unit(benchmark::kMillisecond);

// The fixed part of every finish: encoding what the feeder had not taken (200 ms at most)
// and the end of the stream, on an encoder that has already seen the rest.
void BM_StreamTailEncode(benchmark::State& state) {
    const auto samples = qf::f32_to_i16(mono_16k());
    const std::size_t tail = 16000 / 5;
    for (auto _ : state) {
        state.PauseTiming();
        auto stream = qf::start_opus_stream();
        if (!stream || !stream->push_pcm(std::span(samples).first(16000))) {
            state.SkipWithError("setup failed");
            break;
        }
        (void)stream->take_output();
        state.ResumeTiming();
        if (!stream->push_pcm(std::span(samples).subspan(16000, tail))) state.SkipWithError("push_pcm failed");
        auto pages = qf::finish_opus_stream(std::move(*stream), {});
        benchmark::DoNotOptimize(pages);
    }
}
BENCHMARK(BM_StreamTailEncode)->Unit(benchmark::kMillisecond);

// libopus alone on the 30 s at 16 kHz.
void BM_BareEncode30s(benchmark::State& state) {
    std::vector<std::int16_t> pcm = qf::f32_to_i16(mono_16k());
    pcm.resize((pcm.size() + qf::OPUS_FRAME_SAMPLES - 1) / qf::OPUS_FRAME_SAMPLES * qf::OPUS_FRAME_SAMPLES, 0);
    std::vector<unsigned char> packet(qf::OPUS_MAX_PACKET_BYTES);
    for (auto _ : state) {
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
        std::size_t bytes = 0;
        for (std::size_t at = 0; at < pcm.size(); at += qf::OPUS_FRAME_SAMPLES) {
            bytes += static_cast<std::size_t>(opus_encode(encoder, pcm.data() + at, 320, packet.data(),
                                                          static_cast<opus_int32>(packet.size())));
        }
        opus_encoder_destroy(encoder);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_BareEncode30s)->Unit(benchmark::kMillisecond);

}  // namespace
