/*
 * Exercises the polish upload from its small parts up to whole transfers. The first tests call
 * helpers on their own: event text, deadline arithmetic, body chunks, form parts and request ids.
 * The PolishWithFake tests then send requests through a fake HTTP layer, set up with its reply or
 * failure before the call. Each of them compares three records of the run: the returned result,
 * the events gathered by the observer, and the requests the fake reports as sent.
 */
#include "upload/polish_upload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "platform/fake/http.hpp"
#include "support/eventually.hpp"
#include "upload/request_in_flight.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// StreamBroken and the two retry events hold no attempt number, so the formatter writes attempt=1
// for a broken stream and attempt=2 for the start of a retry itself. A result such as http=429 is
// copied in unchanged, giving "result=http=429", so a reader of the log must split at the first
// equals sign.
TEST(PolishEventText, EachEventIsItsLogLine) {
    using E = PolishEvent;
    const std::pair<PolishEvent, std::string> cases[] = {
        {E{E::UploadStall{1, 16384, 64000, 8003}}, "polish.upload_stall attempt=1 handed=16384 total=64000 idle_ms=8003"},
        {E{E::NoResponse{1, 64000, 12001}}, "polish.no_response attempt=1 total=64000 waited_ms=12001"},
        {E{E::StreamBroken{2107, 3000, "Send failure: Broken pipe"}},
         "polish.stream_broken attempt=1 handed=2107 total=3000 error=Send failure: Broken pipe"},
        {E{E::RetryStart{"stall", 8011}}, "polish.retry_start attempt=2 connection=fresh reason=stall elapsed_ms=8011"},
        {E{E::RetryResult{"http=429", 9000}}, "polish.retry_result result=http=429 elapsed_ms=9000"},
        // Wide enough for any duration.
        {E{E::RetryResult{"timeout", 18446744073709551615ull}},
         "polish.retry_result result=timeout elapsed_ms=18446744073709551615"},
    };
    for (const auto& [event, line] : cases) EXPECT_EQ(polish_event_text(event), line);
}

// The deadline is the response grace plus total bytes divided by the pacing rate. With the
// defaults, 64,000 bytes add 2 s to the 10 s grace, which means 32,000 bytes per second.
TEST(PacingDeadline, GraceAndTheTimeToTakeTheAudioIn) {
    EXPECT_EQ(pacing_deadline(0), 10s);
    EXPECT_EQ(pacing_deadline(64'000), 12s);
    // One byte at 32,000 bytes per second takes 31.25 microseconds. The exact comparison fails if
    // the division is rounded to whole milliseconds.
    EXPECT_EQ(pacing_deadline(1), 10s + 31'250ns);
    EXPECT_EQ(pacing_deadline(48'000), 11s + 500ms);
    PolishConfig quick;
    quick.response_grace = 300ms;
    quick.pacing_rate_bytes_per_sec = 64'000;
    // 64,000 bytes at the configured 64,000 per second take 1 s, and the 300 ms grace brings that
    // to 1300 ms.
    EXPECT_EQ(pacing_deadline(64'000, quick), 1300ms);
    // The largest count does not overflow.
    EXPECT_GT(pacing_deadline(UINT64_MAX), std::chrono::hours(24 * 365));
}

// A piece is capped at 16,384 bytes even though the buffer here holds 65,536. Two full pieces make
// 32,768, which leaves 7,232 for the third. End comes from a further pull that carries no data.
TEST(UploadBody, FortyThousandBytesGoInThreePiecesThenTheBodyEnds) {
    const std::string audio(40'000, 'a');
    Guarded<UploadProgress> progress;
    std::vector<char> buffer(64 * 1024);
    std::vector<std::size_t> pieces;
    for (;;) {
        const BodyPull pull = upload_body_next_chunk(audio, progress, buffer);
        if (pull.status == PullStatus::End) break;
        ASSERT_EQ(pull.status, PullStatus::Data);
        pieces.push_back(pull.size);
        auto p = progress.lock();
        // body_done_at must be set by the pull that hands over the last byte, not by the End pull
        // after it. The guard p goes out of scope with each pass, so it is not held when the next
        // pull updates the progress.
        EXPECT_EQ(p->body_done_at.has_value(), p->handed == audio.size());
    }
    EXPECT_EQ(pieces, (std::vector<std::size_t>{16'384, 16'384, 7'232}));
    EXPECT_EQ(progress.copy().handed, 40'000u);
    // A smaller buffer takes smaller pieces.
    Guarded<UploadProgress> small;
    std::vector<char> little(1000);
    EXPECT_EQ(upload_body_next_chunk(audio, small, little).size, 1000u);
}

// Without server trimming the audio part leads. With AudioTrim::Server the audio_trim field is
// added and the audio moves to the end; multipart parts arrive in the order written, so a receiver
// then has the fields before the audio bytes.
TEST(PolishForm, PartsInOrderForTrimmedAndForStreamedAudio) {
    PolishRequest request;
    request.target_language = "de";
    // Shows a part with a file name by that name instead of its data, so the expected lists stay
    // short and still reveal the order.
    auto names = [](const std::vector<MultipartPart>& form) {
        std::vector<std::string> out;
        for (const auto& p : form) out.push_back(p.name + "=" + (p.file_name ? *p.file_name : p.data));
        return out;
    };
    const MultipartPart audio{"audio", "audio.wav", "audio/wav", "RIFF", nullptr, std::nullopt};
    EXPECT_EQ(names(polish_form_fields(request, audio)), (std::vector<std::string>{"audio=audio.wav", "target_language=de"}));
    request.trim = AudioTrim::Server;
    EXPECT_EQ(names(polish_form_fields(request, audio)),
              (std::vector<std::string>{"audio_trim=server", "target_language=de", "audio=audio.wav"}));
}

TEST(RequestId, IsAHyphenatedLowerCaseVersionFourUuid) {
    auto a = new_request_id();
    auto b = new_request_id();
    ASSERT_TRUE(a.has_value() && b.has_value());
    // The third group starts with the version digit 4. The fourth starts with 8, 9, a or b,
    // because the top two bits of that digit are the fixed variant bits 10.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(*a, form)) << *a;
    EXPECT_NE(*a, *b);
}

// Holds what a run needs: a fake transport, an Api on top of it and an event list. A test replaces
// the default config or audio only where the case depends on it.
class PolishWithFake : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so upload threads are waited for while the
    // fake transport still exists. A thread that outlives the deadline fails the test.
    void TearDown() override { EXPECT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE)); }

    // The default of 40,000 bytes needs three chunks, so body pulls are repeated within one
    // request. AudioTrim::Client gives the form order with the audio first.
    PolishRequest request(std::string audio = std::string(40'000, 'x')) const {
        return PolishRequest{api.url(POLISH_PATH), "tok", "client-1", "0f8fad5b-d9cb-469f-a165-70867728950e", "fr",
                             std::make_shared<const std::string>(std::move(audio)), "audio.opus", "audio/ogg",
                             AudioTrim::Client};
    }
    std::vector<PolishEvent> events;
    // Appends without a lock, so the tests read events only after the upload call has returned.
    PolishObserver observer = [this](const PolishEvent& e) { events.push_back(e); };
    // Must stay above api, which is built from it: members are initialised in the order they are
    // declared.
    FakeHttp http;
    Api api{http, "https://api.example"};
};

TEST_F(PolishWithFake, OneRequestWithItsHeadersFormAndLimit) {
    http.respond_with([](const HttpRequest&) -> Result<HttpResponse, HttpError> {
        return HttpResponse{200, {}, R"({"code":0,"data":{"polished_text":"Bonjour.","scenario":"chat"}})"};
    });
    auto result = run_polish_upload(api, request(), observer);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->polished_text, "Bonjour.");
    EXPECT_EQ(result->scenario, "chat");
    const auto sent = http.sent();
    ASSERT_EQ(sent.size(), 1u);
    // The first attempt gets the whole budget of 180 s. A resend gets only the remainder, as the
    // later tests show.
    EXPECT_EQ(sent[0].time_limit, 180s);
    EXPECT_EQ(sent[0].request.url, "https://api.example/polish");
    EXPECT_EQ(sent[0].request.method, HttpMethod::Post);
    // Comparing vectors checks the order of the headers as well as their values. The token gains
    // its Bearer prefix here.
    EXPECT_EQ(sent[0].request.headers, (std::vector<HttpHeader>{{"Authorization", "Bearer tok"},
                                                                {"X-Client-ID", "client-1"},
                                                                {"X-Request-ID", "0f8fad5b-d9cb-469f-a165-70867728950e"}}));
    const auto& form = sent[0].request.form;
    ASSERT_EQ(form.size(), 2u);
    EXPECT_EQ(form[0].name, "audio");
    EXPECT_EQ(form[0].file_name, "audio.opus");
    EXPECT_EQ(form[0].content_type, "audio/ogg");
    EXPECT_EQ(form[0].data, std::string(40'000, 'x'));
    EXPECT_EQ(form[1].name, "target_language");
    EXPECT_EQ(form[1].data, "fr");
    // An attempt that succeeds at once reports nothing; events mark trouble and the retry that
    // follows.
    EXPECT_TRUE(events.empty());
}

// The client took the whole body, as into a large send buffer, but the server stopped after
// 10,000 bytes: that is a stall, not a server thinking over a whole recording.
TEST_F(PolishWithFake, AServerThatStopsTakingTheBodyStallsAlthoughTheClientTookItAll) {
    PolishConfig config;
    // Kept well below the pacing deadline, so that the stall rule fires first. For 40,000 bytes
    // that deadline is 1.5 s of grace plus 1.25 s at the default rate, 2.75 s in all, against 300
    // ms without progress.
    config.stall_after = 300ms;
    config.watch_interval = 10ms;
    config.response_grace = 1500ms;
    // Affects the first request alone: the resend below delivers its full 40,000 bytes.
    http.stop_taking_after(10'000);
    http.respond_with([](const HttpRequest&) -> Result<HttpResponse, HttpError> {
        return HttpResponse{200, {}, R"({"code":0,"data":{"polished_text":"Encore."}})"};
    });
    auto result = run_polish_upload(api, request(), observer, config);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->polished_text, "Encore.");
    ASSERT_EQ(events.size(), 3u);
    const auto* stall = std::get_if<PolishEvent::UploadStall>(&events[0].value);
    ASSERT_NE(stall, nullptr) << polish_event_text(events[0]);
    EXPECT_EQ(stall->handed, 40'000u);
    EXPECT_EQ(stall->total, 40'000u);
    // Only a lower bound, since the time is measured on a real clock and the watcher looks at
    // intervals.
    EXPECT_GE(stall->idle_ms, 300u);
    EXPECT_EQ(std::get<PolishEvent::RetryStart>(events[1].value).reason, "stall");
    EXPECT_EQ(std::get<PolishEvent::RetryResult>(events[2].value).result, "http=200");
    const auto sent = http.sent();  // the resend; the stalled request never reached a reply
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.form.at(0).data, std::string(40'000, 'x'));
}

// Without a client no request can go out, and a second try is not made: the failure is returned as
// a transport error, with the builder's text behind the "polish request: " prefix.
TEST_F(PolishWithFake, AClientThatCannotBeBuiltFailsWithoutResend) {
    http.fail_clients("no TLS backend");
    auto result = run_polish_upload(api, request(), observer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "polish request: no TLS backend");
    EXPECT_EQ(result.error().kind, ErrorKind::Transport);
    EXPECT_EQ(error_i18n_key(result.error()), "error.network");
    EXPECT_TRUE(events.empty());
}

TEST_F(PolishWithFake, AResendWithNoBudgetLeftFailsAtOnceWithoutEvents) {
    http.respond_with([](const HttpRequest&) -> Result<HttpResponse, HttpError> { return HttpResponse{200, {}, "{}"}; });
    // Exactly the full budget ago, so nothing remains by the time polish_resend looks at the
    // clock.
    const auto long_ago = std::chrono::steady_clock::now() - 180s;
    auto result = polish_resend(api, request(), long_ago, "broken", observer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "polish request: broken, no budget left to resend");
    // Status and code both stay 0 because no server answered. The reply set up above would have
    // let a request that was sent by mistake succeed, which the empty sent list rules out.
    EXPECT_EQ(result.error().status, 0);
    EXPECT_EQ(result.error().code, 0);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(http.sent().empty());
}

TEST_F(PolishWithFake, AResendGetsWhatIsLeftOfTheBudgetAsItsLimit) {
    http.respond_with([](const HttpRequest&) -> Result<HttpResponse, HttpError> {
        return HttpResponse{502, {}, R"({"code":3050201,"message":"upstream"})"};
    });
    // 100 s of the 180 s are used up, which leaves at most 80 s.
    const auto started = std::chrono::steady_clock::now() - 100s;
    auto reply = polish_resend(api, request(), started, "no_response", observer);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    // A 502 still counts as a reply at this level: polish_resend returns it as a value, and the
    // retry result event records its status.
    EXPECT_EQ(reply->status, 502);
    const auto sent = http.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LE(sent[0].time_limit, 80s);
    // The 10 s of slack absorbs a slow machine, yet still fails if the limit were worked out from
    // something other than the remaining budget.
    EXPECT_GT(sent[0].time_limit, 70s);
    ASSERT_EQ(events.size(), 2u);
    const auto& start = std::get<PolishEvent::RetryStart>(events[0].value);
    EXPECT_EQ(start.reason, "no_response");
    EXPECT_GE(start.elapsed_ms, 100'000u);
    EXPECT_EQ(std::get<PolishEvent::RetryResult>(events[1].value).result, "http=502");
}

}  // namespace
}  // namespace qf
