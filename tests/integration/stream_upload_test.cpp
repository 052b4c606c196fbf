// The streaming upload against the service double: real speech from the file microphone
// through capture, the stream and the double, decoded back by opusdec; an abort; and the
// resend of the stream's own pages after a stall, a break and a missing reply.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "account/quota.hpp"
#include "dictation/audio.hpp"
#include "platform/fake/file_microphone.hpp"
#include "platform/fake/wav_file.hpp"
#include "platform/linux/http.hpp"
#include "service/service_double.hpp"
#include "support/audio_signals.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "support/test_support.hpp"
#include "upload/request_in_flight.hpp"
#include "upload/stream_upload.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;
using test::Reply;

// A small receive buffer on the server: one that stops reading holds the stream back after
// a few kilobytes.
test::ServiceDoubleOptions small_buffers() {
    test::ServiceDoubleOptions options;
    options.receive_buffer_bytes = 4096;
    return options;
}
const std::string POLISH = "/polish";

struct OggPage {
    std::uint8_t type = 0;  // 2: first page, 4: last page
    std::uint64_t granule = 0;
    std::size_t size = 0;
};

// The pages of a stream, by their headers; a byte that does not begin a page ends the list
// (and the sizes then do not add up to the whole).
std::vector<OggPage> ogg_pages(const std::string& bytes) {
    std::vector<OggPage> pages;
    std::size_t at = 0;
    while (at + 27 <= bytes.size() && bytes.compare(at, 4, "OggS") == 0) {
        OggPage page;
        page.type = static_cast<std::uint8_t>(bytes[at + 5]);
        for (int i = 7; i >= 0; --i) page.granule = (page.granule << 8) | static_cast<unsigned char>(bytes[at + 6 + i]);
        const std::size_t segments = static_cast<unsigned char>(bytes[at + 26]);
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments && at + 27 + i < bytes.size(); ++i) {
            body += static_cast<unsigned char>(bytes[at + 27 + i]);
        }
        page.size = 27 + segments + body;
        pages.push_back(page);
        at += page.size;
    }
    return pages;
}

std::size_t total_size(const std::vector<OggPage>& pages) {
    std::size_t n = 0;
    for (const auto& p : pages) n += p.size;
    return n;
}

// Header pages, then whole plain pages, then one end-of-stream page, nothing else.
void expect_whole_stream(const std::string& audio) {
    const auto pages = ogg_pages(audio);
    ASSERT_GE(pages.size(), 3u);
    EXPECT_EQ(total_size(pages), audio.size());
    EXPECT_EQ(pages[0].type, 2);
    EXPECT_EQ(pages[0].size, 47u);  // OpusHead
    EXPECT_EQ(pages[1].type, 0);
    EXPECT_EQ(pages[1].size, 60u);  // OpusTags
    for (std::size_t i = 2; i + 1 < pages.size(); ++i) EXPECT_EQ(pages[i].type, 0) << "page " << i;
    EXPECT_EQ(pages.back().type, 4);
}

// The number of 16 kHz samples opusdec decodes the stream to.
std::string decoded_samples(const std::string& audio) {
    test::TempDir dir;
    const fs::path opus = dir.path() / "stream.opus";
    const fs::path wav = dir.path() / "decoded.wav";
    test::write_all(opus, audio);
    const auto decode = test::run_program({"opusdec", "--quiet", "--rate", "16000", opus.string(), wav.string()});
    EXPECT_EQ(decode.exit_code, 0) << decode.output;
    const auto count = test::run_program({"soxi", "-s", wav.string()});
    EXPECT_EQ(count.exit_code, 0) << count.output;
    return count.output;
}

void run_ok(const std::vector<std::string>& argv) {
    const auto run = test::run_program(argv);
    ASSERT_EQ(run.exit_code, 0) << argv[0] << ": " << run.output;
}

class StreamAgainstDouble : public testing::Test {
protected:
    explicit StreamAgainstDouble(test::ServiceDoubleOptions options = small_buffers()) : service(options) {}

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        issued = service.issue_session("s@example.com", "client-S");
        http.emplace(CurlHttpSettings{service.ca_file()});
        api.emplace(*http, service.base_url());
        session = Session{issued.session_token, issued.client_id, issued.expires_at, issued.email, issued.user_id};
        reset_quota_module_for_test();
        UPLOAD_OGG_OPUS.store(true);
        UPLOAD_STREAMING.store(true);
        config.feed_period = 20ms;
        config.polish.stall_after = 600ms;
        config.polish.response_grace = 400ms;
        config.polish.pacing_rate_bytes_per_sec = 640'000;
        config.polish.budget = 5s;
        config.polish.watch_interval = 25ms;
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE));
        reset_quota_module_for_test();
    }

    std::shared_ptr<StreamUpload> start(const SharedCaptureBuffer& capture) {
        return stream_upload_request(runtime, *api, capture, 60, StreamStart{session, "it"}, config);
    }

    // A capture buffer the test fills itself, at 16 kHz mono.
    static SharedCaptureBuffer capture_16k(std::size_t num_samples) {
        auto shared = std::make_shared<Guarded<CaptureBuffer>>();
        auto b = shared->lock();
        b->sample_rate = 16000;
        b->channels = 1;
        b->samples = test::speechlike_16k(num_samples);
        return shared;
    }

    static ::testing::AssertionResult produced_at_least(StreamUpload& upload, std::uint64_t bytes) {
        return test::eventually([&] { return upload.progress_for_test().copy().produced >= bytes; },
                                "the feeder to encode the capture");
    }

    // The stream's pages for the resend, read when the first event is reported (the last
    // page is in by then and the resend has not started).
    PolishObserver keeping_sent_copy(StreamUpload& upload) {
        return [this, &upload](const PolishEvent& e) {
            if (events.empty()) {
                auto state = upload.state_for_test().lock();
                sent_copy = state->sent_copy;
            }
            events.push_back(polish_event_text(e));
        };
    }

    void expect_events(const std::vector<std::string>& patterns) {
        ASSERT_EQ(events.size(), patterns.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_TRUE(std::regex_match(events[i], std::regex(patterns[i]))) << events[i];
        }
    }

    // A stall of the first attempt, then a resend that the server answers.
    void expect_stall_then_resend_events() {
        expect_events({R"(polish\.upload_stall attempt=1 handed=\d+ total=\d+ idle_ms=\d+)",
                       R"(polish\.retry_start attempt=2 connection=fresh reason=stall elapsed_ms=\d+)",
                       R"(polish\.retry_result result=http=200 elapsed_ms=\d+)"});
    }

    // The resend: the whole file as a complete upload of streamed audio, on a connection of
    // its own, under the same request id.
    void expect_resend_of_sent_copy(const StreamUpload& upload) {
        const auto seen = service.requests_to(POLISH);
        ASSERT_EQ(seen.size(), 2u);
        const auto& resend = seen[1];
        EXPECT_TRUE(resend.body_complete);
        EXPECT_FALSE(resend.chunked);
        EXPECT_NE(resend.connection, seen[0].connection);
        EXPECT_EQ(resend.header("X-Request-ID"), upload.request_id());
        EXPECT_EQ(seen[0].header("X-Request-ID"), upload.request_id());
        ASSERT_EQ(resend.parts.size(), 3u);
        EXPECT_EQ(resend.parts[0], (test::FormPart{"audio_trim", std::nullopt, std::nullopt, "server"}));
        EXPECT_EQ(resend.parts[1], (test::FormPart{"target_language", std::nullopt, std::nullopt, "it"}));
        EXPECT_EQ(resend.parts[2].name, "audio");
        EXPECT_EQ(resend.parts[2].file_name, "audio.opus");
        EXPECT_EQ(resend.parts[2].content_type, "audio/ogg");
        EXPECT_FALSE(sent_copy.empty());
        EXPECT_TRUE(resend.parts[2].data == sent_copy) << resend.parts[2].data.size() << " vs " << sent_copy.size();
        expect_whole_stream(resend.parts[2].data);
    }

    test::ServiceDouble service;
    std::optional<CurlHttp> http;
    std::optional<Api> api;
    TaskRuntime runtime{2};
    test::IssuedSession issued;
    Session session;
    StreamConfig config;
    test::LogCapture log;
    std::vector<std::string> events;
    std::string sent_copy;
};

TEST_F(StreamAgainstDouble, SpokenWordsFromTheMicrophoneArriveWholeAndDecodeToTheirLength) {
    config.feed_period = 200ms;  // as in production
    test::TempDir dir;
    const fs::path spoken = dir.path() / "spoken.wav";
    const fs::path speech = dir.path() / "speech48.wav";
    run_ok({"espeak-ng", "-w", spoken.string(), "Streaming sends what you say while you are still speaking."});
    run_ok({"sox", spoken.string(), "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", speech.string()});
    auto source = read_wav(speech);
    ASSERT_TRUE(source.has_value()) << source.error();
    const std::size_t frames = source->samples.size() / 2;

    FileMicrophone mic;
    mic.set_source(*source);
    mic.set_speed(4);
    auto capture = open_capture(mic, 30);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    auto upload = start(capture->capture_buffer);
    ASSERT_NE(upload, nullptr);
    // Pages go out while the key is held, before the finish.
    ASSERT_TRUE(service.wait_until(
        [](const auto& requests) { return !requests.empty() && requests[0].body.size() > 1000; }, test::EVENTUALLY_DEADLINE));
    ASSERT_TRUE(mic.wait_until_played(1, test::EVENTUALLY_DEADLINE));
    stop_capture(std::move(capture->stream));

    auto result = finish_stream_upload(*upload, keeping_sent_copy(*upload));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->polished_text, "Hello from the service double.");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(log.contains("polish.stream_done request_id=" + upload->request_id()));
    EXPECT_TRUE(log.contains("polish.stream_start request_id=" + upload->request_id()));
    EXPECT_TRUE(std::regex_match(upload->request_id(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

    const auto seen = service.requests_to(POLISH);
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_TRUE(r.chunked);
    EXPECT_TRUE(r.body_complete);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + issued.session_token);
    EXPECT_EQ(r.header("X-Client-ID"), "client-S");
    EXPECT_EQ(r.header("X-Request-ID"), upload->request_id());
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    ASSERT_EQ(r.parts.size(), 3u);
    EXPECT_EQ(r.parts[0], (test::FormPart{"audio_trim", std::nullopt, std::nullopt, "server"}));
    EXPECT_EQ(r.parts[1], (test::FormPart{"target_language", std::nullopt, std::nullopt, "it"}));
    EXPECT_EQ(r.parts[2].file_name, "audio.opus");
    EXPECT_EQ(r.parts[2].content_type, "audio/ogg");
    const std::string& audio = r.parts[2].data;
    expect_whole_stream(audio);
    EXPECT_EQ(audio.size(), upload->progress_for_test().copy().produced);
    // Every captured frame, mixed and brought to 16 kHz: one sample for three.
    EXPECT_EQ(decoded_samples(audio), std::to_string(frames / 3) + "\n");
}

TEST_F(StreamAgainstDouble, AReleaseBeforeTheFeederRanSendsEverythingAtTheFinish) {
    config.feed_period = 1h;
    auto upload = start(capture_16k(32'000));
    ASSERT_NE(upload, nullptr);
    auto result = finish_stream_upload(*upload, keeping_sent_copy(*upload));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto seen = service.requests_to(POLISH);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].parts.size(), 3u);
    expect_whole_stream(seen[0].parts[2].data);
    EXPECT_EQ(decoded_samples(seen[0].parts[2].data), "32000\n");
}

TEST_F(StreamAgainstDouble, ACatchUpSendsThePagesSoFarAndTheFinishTheSameStreamAsWithout) {
    config.feed_period = 1h;  // only the catch-up and the finish take audio
    const auto capture = capture_16k(32'000);  // 100 packets: ten pages, the last one at the finish
    auto caught_up = start(capture);
    ASSERT_NE(caught_up, nullptr);
    catch_up_stream_soon(runtime, *caught_up);
    ASSERT_TRUE(test::eventually(
        [&] {
            auto state = caught_up->state_for_test().lock();
            return state->consumed == 32'000u;
        },
        "the runtime to take the capture"));
    const std::uint64_t produced = caught_up->progress_for_test().copy().produced;
    ASSERT_TRUE(service.wait_until(
        [&](const auto& requests) { return !requests.empty() && requests[0].body.size() >= produced; },
        test::EVENTUALLY_DEADLINE));
    std::vector<OggPage> pages_so_far;
    {
        auto state = caught_up->state_for_test().lock();
        pages_so_far = ogg_pages(state->sent_copy);
    }
    EXPECT_EQ(pages_so_far.size(), 2u + 9u);  // the headers and nine whole pages; no end yet
    EXPECT_EQ(total_size(pages_so_far), produced);
    EXPECT_FALSE(service.requests_to(POLISH)[0].body_complete);
    auto result = finish_stream_upload(*caught_up, keeping_sent_copy(*caught_up));
    ASSERT_TRUE(result.has_value()) << result.error().message;

    auto plain = start(capture);
    ASSERT_NE(plain, nullptr);
    ASSERT_TRUE(finish_stream_upload(*plain, keeping_sent_copy(*plain)).has_value());
    const auto seen = service.requests_to(POLISH);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) ASSERT_EQ(request.parts.size(), 3u);
    expect_whole_stream(seen[0].parts[2].data);
    EXPECT_TRUE(seen[0].parts[2].data == seen[1].parts[2].data);
    EXPECT_EQ(decoded_samples(seen[0].parts[2].data), "32000\n");
}

TEST_F(StreamAgainstDouble, ADroppedStreamNeverEndsItsBody) {
    auto upload = start(capture_16k(16'000 * 5));
    ASSERT_NE(upload, nullptr);
    ASSERT_TRUE(service.wait_until(
        [](const auto& requests) { return !requests.empty() && requests[0].body.size() > 1000; }, test::EVENTUALLY_DEADLINE));
    upload.reset();  // sign-out, or a round refused before its upload
    ASSERT_TRUE(service.wait_until([](const auto& requests) { return requests[0].cut_short; }, test::EVENTUALLY_DEADLINE));
    EXPECT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE));
    const auto seen = service.requests_to(POLISH);
    ASSERT_EQ(seen.size(), 1u);  // and nothing was sent again
    EXPECT_FALSE(seen[0].body_complete);
    EXPECT_TRUE(seen[0].parts.empty());
}

TEST_F(StreamAgainstDouble, AStallIsSentAgainWholeAfterTheFinish) {
    Reply stop;
    stop.fault = Fault::StopReading;
    stop.stop_reading_after = 8 * 1024;
    service.script("POST", POLISH, stop);
    auto upload = start(capture_16k(16'000 * 40));  // some 120 KB of pages: more than the buffers hold
    ASSERT_NE(upload, nullptr);
    ASSERT_TRUE(produced_at_least(*upload, 100'000));
    auto result = finish_stream_upload(*upload, keeping_sent_copy(*upload));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    expect_stall_then_resend_events();
    EXPECT_TRUE(events[0].find(" total=" + std::to_string(sent_copy.size()) + " ") != std::string::npos) << events[0];
    expect_resend_of_sent_copy(*upload);
    EXPECT_TRUE(log.contains("polish.stream_done request_id=" + upload->request_id()));
}

TEST_F(StreamAgainstDouble, ABreakIsSentAgainWholeAfterTheFinish) {
    Reply cut;
    cut.fault = Fault::CutMidBody;
    cut.stop_reading_after = 4 * 1024;
    service.script("POST", POLISH, cut);
    auto upload = start(capture_16k(16'000 * 10));
    ASSERT_NE(upload, nullptr);
    ASSERT_TRUE(service.wait_until([](const auto& requests) { return !requests.empty() && requests[0].cut_short; }, test::EVENTUALLY_DEADLINE));
    auto result = finish_stream_upload(*upload, keeping_sent_copy(*upload));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    expect_events({R"(polish\.stream_broken attempt=1 handed=\d+ total=\d+ error=.+)",
                   R"(polish\.retry_start attempt=2 connection=fresh reason=broken elapsed_ms=\d+)",
                   R"(polish\.retry_result result=http=200 elapsed_ms=\d+)"});
    expect_resend_of_sent_copy(*upload);
}

TEST_F(StreamAgainstDouble, ASilentServerGetsTheSameFileAgain) {
    service.script("POST", POLISH, Reply::with_fault(Fault::Hang));
    auto upload = start(capture_16k(16'000 * 3));
    ASSERT_NE(upload, nullptr);
    auto result = finish_stream_upload(*upload, keeping_sent_copy(*upload));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    expect_events({R"(polish\.no_response attempt=1 total=\d+ waited_ms=\d+)",
                   R"(polish\.retry_start attempt=2 connection=fresh reason=no_response elapsed_ms=\d+)",
                   R"(polish\.retry_result result=http=200 elapsed_ms=\d+)"});
    expect_resend_of_sent_copy(*upload);
    // The first request had the whole stream too: the resend is byte for byte what it held.
    const auto seen = service.requests_to(POLISH);
    ASSERT_TRUE(seen[0].body_complete);
    ASSERT_EQ(seen[0].parts.size(), 3u);
    EXPECT_TRUE(seen[0].parts[2].data == seen[1].parts[2].data);
}

TEST_F(StreamAgainstDouble, SilenceLongerThanTheBudgetIsNotResent) {
    config.polish.budget = 300ms;  // less than the 400 ms grace: the watch gives up first
    service.script("POST", POLISH, Reply::with_fault(Fault::Hang));
    auto upload = start(capture_16k(16'000));
    ASSERT_NE(upload, nullptr);
    auto result = finish_stream_upload(*upload, keeping_sent_copy(*upload));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "polish stream: out of budget");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(service.requests_to(POLISH).size(), 1u);
}

// The system's own socket buffers on both ends, and a server that stops reading after
// 3,000 bytes: the client's send buffer takes every page at once, so only what the server
// acknowledged shows the stall. It is counted from the server's last take, not from the
// watch's next tick: with ticks a second apart, it is seen the stall time after the server's
// buffers filled, well within half a tick.
class StreamWithSystemBuffers : public StreamAgainstDouble {
protected:
    StreamWithSystemBuffers() : StreamAgainstDouble(test::ServiceDoubleOptions{}) {}
};

TEST_F(StreamWithSystemBuffers, AServerThatStopsReadingIsSeenAsStalledAndTheFinishSendsItAgain) {
    Reply stop;
    stop.fault = Fault::StopReading;
    stop.stop_reading_after = 3'000;
    service.script("POST", POLISH, stop);
    config.polish.stall_after = 2s;
    config.polish.watch_interval = 1s;
    auto upload = start(capture_16k(16'000 * 70));  // some 210 KB of pages: more than the server's buffers
    ASSERT_NE(upload, nullptr);
    ASSERT_TRUE(produced_at_least(*upload, 200'000));
    auto result = finish_stream_upload(*upload, keeping_sent_copy(*upload));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    expect_stall_then_resend_events();
    const auto idle_ms = std::stoull(events[0].substr(events[0].rfind('=') + 1));
    EXPECT_GE(idle_ms, 2000u);
    EXPECT_LT(idle_ms, 2000u + 500u);
    const auto seen = service.requests_to(POLISH);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_TRUE(seen[0].stopped_reading_at.has_value());
    // The resend goes out as soon as the stall is seen.
    const auto stall_seen_after = seen[1].head_at - *seen[0].stopped_reading_at;
    EXPECT_LT(stall_seen_after, config.polish.stall_after + config.polish.watch_interval / 2)
        << std::chrono::duration_cast<std::chrono::milliseconds>(stall_seen_after).count() << " ms";
    expect_resend_of_sent_copy(*upload);
}

}  // namespace
}  // namespace qf
