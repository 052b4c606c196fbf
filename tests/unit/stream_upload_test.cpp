#include "upload/stream_upload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>

#include "account/quota.hpp"
#include "platform/fake/credential_store.hpp"
#include "platform/fake/http.hpp"
#include "state/settings.hpp"
#include "support/audio_signals.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "upload/request_in_flight.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Ready16k, NeverInterpolatesPastTheEndNorGivesMoreThanTheWhole) {
    struct Case {
        std::uint64_t mono;
        std::uint32_t rate;
        std::uint64_t ready;
    };
    const Case cases[] = {
        {0, 48000, 0}, {1, 48000, 0}, {2, 48000, 0},  {3, 48000, 1},      {4, 48000, 1},
        {5, 48000, 1}, {6, 48000, 2}, {96000, 48000, 32000}, {7, 16000, 7}, {0, 16000, 0},
        // 44.1 kHz: sample k reads floor(k * 2.75625) and the one after it.
        {12, 44100, 4}, {13, 44100, 4}, {14, 44100, 5}, {441, 44100, 160},
        // 8 kHz: two outputs per input, the last input held back for the next interpolation.
        {1, 8000, 0}, {2, 8000, 2}, {3, 8000, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ready_16k_samples(c.mono, c.rate), c.ready) << c.mono << " at " << c.rate;
        // Every ready sample k reads indexes below the count.
        if (c.ready > 0 && c.rate != 16000) {
            const std::uint64_t k = c.ready - 1;
            EXPECT_LT(k * c.rate / 16000 + 1, c.mono) << c.mono << " at " << c.rate;
        }
    }
}

// The watch counts what the server took, never what the client was handed: the system's
// send buffer takes every page from a client whose server stopped reading.
TEST(StreamWatch, StallsOnlyWhileBytesWaitForTheServer) {
    PolishConfig config;  // 8 s stall, 10 s grace, 32,000 B/s, 180 s budget
    const auto t0 = Clock::now();
    auto stall_of = [](const std::optional<StreamOutcome>& outcome) -> std::optional<StreamOutcome::Stalled> {
        if (!outcome) return std::nullopt;
        const auto* stalled = std::get_if<StreamOutcome::Stalled>(&outcome->value);
        return stalled ? std::optional(*stalled) : std::nullopt;
    };

    // The client took every page, the server 3,000 bytes of them by 1 s and nothing since.
    StreamProgress p;
    p.produced = p.handed = 5000;
    PeerWatch peer = PeerWatch::starting_at(t0);
    EXPECT_FALSE(stream_watch_tick(p, peer, {3000, 2000}, t0 + 1s, config).has_value());
    EXPECT_FALSE(stream_watch_tick(p, peer, {3000, 2000}, t0 + 8s + 999ms, config).has_value());
    auto stalled = stall_of(stream_watch_tick(p, peer, {3000, 2000}, t0 + 9s, config));
    ASSERT_TRUE(stalled.has_value());
    EXPECT_EQ(stalled->handed, 5000u);
    EXPECT_EQ(stalled->idle, 8s);

    // The server took everything: a feeder with nothing new is not a stalled connection.
    PeerWatch quiet = PeerWatch::starting_at(t0);
    EXPECT_FALSE(stream_watch_tick(p, quiet, {5500, 0}, t0 + 1s, config).has_value());
    EXPECT_FALSE(stream_watch_tick(p, quiet, {5500, 0}, t0 + 20s, config).has_value());
    // A page at 20 s that is never taken has waited only since the first tick that saw it.
    p.produced = 5600;
    EXPECT_FALSE(stream_watch_tick(p, quiet, {5500, 0}, t0 + 20s + 250ms, config).has_value());
    EXPECT_FALSE(stream_watch_tick(p, quiet, {5500, 0}, t0 + 28s, config).has_value());
    stalled = stall_of(stream_watch_tick(p, quiet, {5500, 0}, t0 + 28s + 250ms, config));
    ASSERT_TRUE(stalled.has_value());
    EXPECT_EQ(stalled->handed, 5000u);
    EXPECT_EQ(stalled->idle, 8s);

    // After the body ended, the last bytes still in the connection are watched for a stall.
    StreamProgress done;
    done.produced = done.handed = 64'000;
    done.body_done_at = t0;
    PeerWatch ending = PeerWatch::starting_at(t0);
    EXPECT_FALSE(stream_watch_tick(done, ending, {60'000, 4'500}, t0 + 1s, config).has_value());
    EXPECT_TRUE(stall_of(stream_watch_tick(done, ending, {60'000, 4'500}, t0 + 9s, config)).has_value());

    // The server that took the rest 2 s after the body ended gets the pacing deadline
    // (10 s + 64,000 / 32,000 s) from then.
    PeerWatch answered = PeerWatch::starting_at(t0);
    EXPECT_FALSE(stream_watch_tick(done, answered, {60'000, 4'500}, t0 + 1s, config).has_value());
    EXPECT_FALSE(stream_watch_tick(done, answered, {64'500, 0}, t0 + 2s, config).has_value());
    EXPECT_FALSE(stream_watch_tick(done, answered, {64'500, 0}, t0 + 13s + 999ms, config).has_value());
    auto silent = stream_watch_tick(done, answered, {64'500, 0}, t0 + 14s, config);
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(std::get<StreamOutcome::NoResponse>(silent->value).waited, 12s);

    // A budget shorter than the deadline ends it as out of budget.
    PolishConfig short_budget = config;
    short_budget.budget = 5s;
    PeerWatch budgeted = PeerWatch::starting_at(t0);
    auto out = stream_watch_tick(done, budgeted, {}, t0 + 5s, short_budget);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(std::holds_alternative<StreamOutcome::OutOfBudget>(out->value));
}

SharedCaptureBuffer capture_of(std::uint32_t rate, std::uint16_t channels) {
    auto shared = std::make_shared<Guarded<CaptureBuffer>>();
    auto b = shared->lock();
    b->sample_rate = rate;
    b->channels = channels;
    return shared;
}

void append(const SharedCaptureBuffer& capture, std::size_t num_samples, float value = 0.25f) {
    auto b = capture->lock();
    b->samples.insert(b->samples.end(), num_samples, value);
}

StreamState state_for(const SharedCaptureBuffer& capture) {
    StreamState state;
    state.capture = capture;
    auto encoder = start_opus_stream();
    EXPECT_TRUE(encoder.has_value());
    state.encoder.emplace(std::move(*encoder));
    (void)state.encoder->take_output();
    return state;
}

TEST(DrainCapture, StereoAt48kTakesWholeFramesAndGivesOneSampleForEveryThree) {
    auto capture = capture_of(48000, 2);
    StreamState state = state_for(capture);
    Guarded<StreamProgress> progress;

    append(capture, 2 * 4800 + 1);  // 100 ms and half a frame
    drain_capture(state, progress);
    EXPECT_EQ(state.consumed, 9600u);  // the half frame waits for its other half
    ASSERT_TRUE(state.resampler.has_value());
    EXPECT_EQ(state.resampler->source_rate, 48000u);
    EXPECT_EQ(state.resampler->produced, 1600u);
    EXPECT_EQ(state.encoder->total_samples(), 1600u);

    append(capture, 2 * 4800 - 1);
    drain_capture(state, progress);
    EXPECT_EQ(state.consumed, 19200u);
    EXPECT_EQ(state.encoder->total_samples(), 3200u);  // sample 3199 reads captured 9597 and 9598
    EXPECT_FALSE(state.error.has_value());
    // Ten packets make no page yet; the eleventh writes one.
    EXPECT_EQ(progress.copy().produced, 0u);
    append(capture, 2 * 960 * 3);
    drain_capture(state, progress);
    EXPECT_GT(progress.copy().produced, 0u);
    EXPECT_EQ(state.sent_copy.size(), progress.copy().produced);
}

// Fed in drains of 200 ms, a long recording keeps only what is still to be read, and gives
// the same samples as one resampling of the whole.
TEST(DrainCapture, KeepsOnlyWhatItStillReadsAndResamplesAsTheWhole) {
    for (std::uint32_t rate : {48000u, 44100u, 22050u, 8000u}) {
        auto capture = capture_of(rate, 1);
        StreamState state = state_for(capture);
        Guarded<StreamProgress> progress;
        auto signal = [](std::size_t i) { return static_cast<float>(std::sin(0.001 * static_cast<double>(i))); };
        std::vector<float> all(static_cast<std::size_t>(rate) * 20);
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = signal(i);
        const std::size_t drain = rate / 5;
        for (std::size_t at = 0; at < all.size(); at += drain) {
            {
                auto b = capture->lock();
                b->samples.insert(b->samples.end(), all.begin() + static_cast<std::ptrdiff_t>(at),
                                  all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + drain)));
            }
            drain_capture(state, progress);
            EXPECT_LT(state.resampler->mono.size(), drain + 2 * 8192) << rate;
        }
        MonoResampler whole{all, 0, rate};
        const auto expected = resample_to_16k(whole, ready_16k_samples(all.size(), rate));
        EXPECT_EQ(state.encoder->total_samples(), expected.size()) << rate;
        EXPECT_EQ(state.resampled_before + state.resampler->produced, expected.size()) << rate;

        // The samples still held continue the whole at exactly the right positions.
        std::vector<float> more(rate);
        for (std::size_t i = 0; i < more.size(); ++i) more[i] = signal(all.size() + i);
        MonoResampler& window = *state.resampler;
        window.mono.insert(window.mono.end(), more.begin(), more.end());
        all.insert(all.end(), more.begin(), more.end());
        const std::uint64_t upto = ready_16k_samples(all.size(), rate);
        const auto continued = resample_to_16k(window, upto - state.resampled_before);
        MonoResampler again{all, expected.size(), rate};
        const auto reference = resample_to_16k(again, upto);
        ASSERT_EQ(continued.size(), reference.size()) << rate;
        for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_NEAR(continued[i], reference[i], 1e-5) << rate << " " << i;
    }
}

TEST(DrainCapture, ThePoisonedFirstDrainMakesNoResamplerFromAGuessedRate) {
    auto capture = capture_of(48000, 1);
    StreamState state = state_for(capture);
    Guarded<StreamProgress> progress;
    append(capture, 4800);
    capture->poison_for_test();
    drain_capture(state, progress);
    EXPECT_EQ(state.consumed, 0u);
    EXPECT_FALSE(state.resampler.has_value());

    capture->clear_poison_for_test();
    drain_capture(state, progress);
    ASSERT_TRUE(state.resampler.has_value());
    EXPECT_EQ(state.resampler->source_rate, 48000u);
    EXPECT_EQ(state.resampler->produced, 1600u);  // not 4799, as a 16 kHz guess would give
}

class StreamWithFake : public ::testing::Test {
protected:
    void SetUp() override {
        reset_quota_module_for_test();
        UPLOAD_OGG_OPUS.store(true);
        UPLOAD_STREAMING.store(true);
        http.respond_with([](const HttpRequest&) -> Result<HttpResponse, HttpError> {
            return HttpResponse{200, {}, R"({"code":0,"data":{"polished_text":"Streamed."}})"};
        });
        config.feed_period = 20ms;
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE));
        reset_quota_module_for_test();
    }

    std::shared_ptr<StreamUpload> start(const SharedCaptureBuffer& capture) {
        return stream_upload_request(runtime, api, capture, 60, StreamStart{session, "es"}, config);
    }
    // Waits until every task queued on the one-worker runtime before now has run.
    void flush_runtime() {
        std::promise<void> done;
        runtime.spawn([&] { done.set_value(); });
        done.get_future().wait();
    }

    test::LogCapture log;
    TaskRuntime runtime{1};
    FakeHttp http;
    Api api{http, "https://api.example"};
    Session session{"tok", "client-1", 4'000'000'000, "", ""};
    StreamConfig config;
    std::vector<PolishEvent> events;
    PolishObserver observer = [this](const PolishEvent& e) { events.push_back(e); };
};

TEST_F(StreamWithFake, NoStreamWithoutBothFlagsAndASession) {
    auto capture = capture_of(16000, 1);
    UPLOAD_STREAMING.store(false);
    EXPECT_EQ(start(capture), nullptr);
    UPLOAD_STREAMING.store(true);
    UPLOAD_OGG_OPUS.store(false);
    EXPECT_EQ(start(capture), nullptr);
    UPLOAD_OGG_OPUS.store(true);
    EXPECT_EQ(stream_upload_request(runtime, api, capture, 60, StreamStart{std::nullopt, "es"}, config), nullptr);
    flush_runtime();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(http.sent().empty());
}

TEST_F(StreamWithFake, AClientThatCannotBeBuiltLeavesTheRoundToTheCompleteUpload) {
    http.fail_clients("no TLS backend");
    EXPECT_EQ(start(capture_of(16000, 1)), nullptr);
    EXPECT_TRUE(log.wait_for("polish.stream_unavailable error=build request: no TLS backend"));
}

TEST_F(StreamWithFake, TheHeaderPagesGoFirstAndTheFinishSendsTheWholeFile) {
    auto capture = capture_of(16000, 1);
    auto upload = start(capture);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->progress_for_test().copy().produced, 107u);  // OpusHead 47 + OpusTags 60
    {
        auto state = upload->state_for_test().lock();
        EXPECT_EQ(state->sent_copy.size(), 107u);
    }
    EXPECT_TRUE(log.wait_for("polish.stream_start request_id=" + upload->request_id()));
    EXPECT_EQ(upload->session_token(), "tok");

    // The feeder takes what the microphone adds while the key is held.
    {
        auto samples = test::speechlike_16k(16000);
        auto b = capture->lock();
        b->samples.insert(b->samples.end(), samples.begin(), samples.end());
    }
    ASSERT_TRUE(test::eventually([&] { return upload->progress_for_test().copy().produced > 107; },
                                 "the feeder to encode what was captured"));

    auto result = finish_stream_upload(*upload, observer);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->polished_text, "Streamed.");
    const auto sent = http.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].time_limit, 60s + 181s);
    const auto& form = sent[0].request.form;
    ASSERT_EQ(form.size(), 3u);
    EXPECT_EQ(form[0].name, "audio_trim");
    EXPECT_EQ(form[0].data, "server");
    EXPECT_EQ(form[1].name, "target_language");
    EXPECT_EQ(form[1].data, "es");
    EXPECT_EQ(form[2].name, "audio");
    EXPECT_EQ(form[2].file_name, "audio.opus");
    EXPECT_EQ(form[2].content_type, "audio/ogg");
    {
        auto state = upload->state_for_test().lock();
        EXPECT_EQ(form[2].data, state->sent_copy);
    }
    EXPECT_EQ(form[2].data.substr(0, 4), "OggS");
    EXPECT_EQ(sent[0].request.headers[2], (HttpHeader{"X-Request-ID", upload->request_id()}));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(log.contains("polish.stream_done request_id=" + upload->request_id()));
}

TEST_F(StreamWithFake, DroppingTheHandleFailsTheBodyInsteadOfEndingIt) {
    auto capture = capture_of(16000, 1);
    append(capture, 16000);
    auto upload = start(capture);
    ASSERT_NE(upload, nullptr);
    upload.reset();  // a sign-out, or a round refused before its upload
    EXPECT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE));
    EXPECT_TRUE(http.sent().empty());  // the fake never saw a whole body
}

// A connection that only pulls the body: it never looks at a cancel, so what the body itself
// says after an abort is what the service would see.
class BodyOnlyHttp final : public Http {
public:
    enum class Seen { Nothing, Ended, Failed };
    Result<std::unique_ptr<HttpClient>> client(const HttpClientOptions&) override {
        return std::unique_ptr<HttpClient>(std::make_unique<Client>(*this));
    }
    void end_requests() override {}
    [[nodiscard]] Seen seen() { return m_seen.copy(); }

private:
    class Client final : public HttpClient {
    public:
        explicit Client(BodyOnlyHttp& owner) : m_owner(owner) {}
        Result<HttpResponse, HttpError> send(const HttpRequest& request, const HttpCancel*,
                                             HttpProgressSlot*) override {
            std::string bytes;
            auto pulled = FakeHttp::pull_to_end(*request.form.at(2).source, bytes, nullptr);
            m_owner.m_seen.set(pulled ? Seen::Ended : Seen::Failed);
            if (!pulled) return fail(std::move(pulled.error()));
            return HttpResponse{200, {}, "{}"};
        }

    private:
        BodyOnlyHttp& m_owner;
    };
    Guarded<Seen> m_seen{Seen::Nothing};
};

TEST_F(StreamWithFake, AnAbortedBodyFailsEvenWhereTheCancelIsNotSeen) {
    BodyOnlyHttp connection;
    const Api body_only(connection, "https://api.example");
    auto capture = capture_of(16000, 1);
    append(capture, 16000);
    auto upload = stream_upload_request(runtime, body_only, capture, 60, StreamStart{session, "es"}, config);
    ASSERT_NE(upload, nullptr);
    upload.reset();
    EXPECT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE));
    EXPECT_EQ(connection.seen(), BodyOnlyHttp::Seen::Failed);
}

TEST(StreamStartInputs, AreTheValidSessionAndTheOutputLanguage) {
    test::ScopedAppData appdata;
    FakeCredentialStore store;
    EXPECT_EQ(read_stream_start(store).session, std::nullopt);
    const Session session{"tok", "client-1", 4'000'000'000, "a@example.com", "u1"};
    ASSERT_TRUE(store_session(store, session).has_value());
    Settings settings = settings_default();
    settings.target_language = "pt";
    ASSERT_TRUE(write_settings(settings).has_value());
    const StreamStart start = read_stream_start(store);
    EXPECT_EQ(start.session, session);
    EXPECT_EQ(start.target_language, "pt");
    ASSERT_TRUE(store_session(store, Session{"tok", "client-1", 1, "", ""}).has_value());  // expired
    EXPECT_EQ(read_stream_start(store).session, std::nullopt);
}

TEST_F(StreamWithFake, TheDropNeverWaitsForTheFeeder) {
    auto upload = start(capture_of(16000, 1));
    ASSERT_NE(upload, nullptr);
    // The feeder is encoding (it holds the stream's state, and its share of the stream
    // keeps that state alive) when the main thread drops the handle under the RoundState
    // lock.
    const auto state = upload->shared_state_for_test();
    std::optional<Guarded<StreamState>::Guard> encoding;
    encoding.emplace(state->lock());
    auto dropped = std::async(std::launch::async, [&upload] { upload.reset(); });
    EXPECT_EQ(dropped.wait_for(test::EVENTUALLY_DEADLINE), std::future_status::ready);
    encoding.reset();
    dropped.wait();
}

TEST_F(StreamWithFake, AnEncodeErrorFailsTheFinishAndAbortsTheStream) {
    auto upload = start(capture_of(16000, 1));
    ASSERT_NE(upload, nullptr);
    {
        auto state = upload->state_for_test().lock();
        state->error = "opus_encode failed: -3";
    }
    auto result = finish_stream_upload(*upload, observer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "stream encode: opus_encode failed: -3");
    EXPECT_EQ(error_i18n_key(result.error()), "error.network");
    EXPECT_TRUE(upload->progress_for_test().copy().aborted);
    EXPECT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE));
    EXPECT_TRUE(http.sent().empty());
}

TEST_F(StreamWithFake, ASecondFinishFindsTheEncoderTaken) {
    auto upload = start(capture_of(16000, 1));
    ASSERT_NE(upload, nullptr);
    ASSERT_TRUE(finish_stream_upload(*upload, observer).has_value());
    auto again = finish_stream_upload(*upload, observer);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "stream encode: stream already finished");
    EXPECT_EQ(http.sent().size(), 1u);
}

}  // namespace
}  // namespace qf
