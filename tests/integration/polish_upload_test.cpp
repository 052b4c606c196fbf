// The complete upload against the service double: each way a server can behave, with the
// upload's timings shortened so that the whole table runs in seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>

#include "platform/linux/http.hpp"
#include "service/service_double.hpp"
#include "support/eventually.hpp"
#include "upload/polish_upload.hpp"
#include "upload/request_in_flight.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::Reply;

// A small receive buffer on the server: one that stops reading holds the body back after a
// few kilobytes, so the table runs quickly whatever it sends.
test::ServiceDoubleOptions small_buffers() {
    test::ServiceDoubleOptions options;
    options.receive_buffer_bytes = 4096;
    return options;
}

PolishConfig quick_config() {
    PolishConfig c;
    c.stall_after = 600ms;
    c.response_grace = 400ms;
    c.pacing_rate_bytes_per_sec = 64'000;  // 64,000 bytes: no reply 1.4 s after the body
    c.budget = 4s;
    c.watch_interval = 25ms;
    return c;
}

std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

const std::string POLISH = "/polish";

struct ServerCase {
    const char* name;
    std::size_t audio_bytes;
    std::function<void(test::ServiceDouble&)> arrange;
    std::vector<std::string> events;  // patterns of the log lines, in order
    std::optional<std::string> error;  // a pattern of the failure's message; none: the reply is read
    std::int32_t code = 0;             // the failure's service code and status
    std::uint16_t status = 0;
    std::size_t requests_seen = 1;  // "/polish" requests whose head reached the double
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

const ServerCase SERVER_CASES[] = {
    {"answers at once", 40'000, [](test::ServiceDouble&) {}, {}, std::nullopt},
    {"handshake never completes",
     40'000,
     [](test::ServiceDouble& s) { s.hang_handshakes(1); },
     {R"(polish\.upload_stall attempt=1 handed=0 total=40000 idle_ms=\d+)",
      R"(polish\.retry_start attempt=2 connection=fresh reason=stall elapsed_ms=\d+)",
      R"(polish\.retry_result result=http=200 elapsed_ms=\d+)"},
     std::nullopt},
    {"stops reading after 16 KiB",
     400'000,
     [](test::ServiceDouble& s) {
         Reply r;
         r.fault = Fault::StopReading;
         r.stop_reading_after = 16'384;
         s.script("POST", POLISH, r);
     },
     {R"(polish\.upload_stall attempt=1 handed=\d+ total=400000 idle_ms=\d+)",
      R"(polish\.retry_start attempt=2 connection=fresh reason=stall elapsed_ms=\d+)",
      R"(polish\.retry_result result=http=200 elapsed_ms=\d+)"},
     std::nullopt,
     0,
     0,
     2},
    {"reads everything, then stays silent, twice",
     64'000,
     [](test::ServiceDouble& s) {
         Reply r = Reply::with_fault(Fault::Hang);
         r.times = 2;
         s.script("POST", POLISH, r);
     },
     {R"(polish\.no_response attempt=1 total=64000 waited_ms=\d+)",
      R"(polish\.retry_start attempt=2 connection=fresh reason=no_response elapsed_ms=\d+)",
      R"(polish\.retry_result result=timeout elapsed_ms=\d+)"},
     R"(polish resend: .+)",
     0,
     0,
     2},
    {"refuses the connection", 40'000, [](test::ServiceDouble& s) { s.refuse_connections(1); }, {},
     R"(polish request: .+)", 0, 0, 0},
    {"silent, then 429 to the resend",
     64'000,
     [](test::ServiceDouble& s) {
         s.script("POST", POLISH, Reply::with_fault(Fault::Hang));
         s.script("POST", POLISH, Reply::error(1042902, "slow down"));
     },
     {R"(polish\.no_response attempt=1 total=64000 waited_ms=\d+)",
      R"(polish\.retry_start attempt=2 connection=fresh reason=no_response elapsed_ms=\d+)",
      R"(polish\.retry_result result=http=429 elapsed_ms=\d+)"},
     "slow down",
     1042902,
     429,
     2},
    {"answers 502", 40'000, [](test::ServiceDouble& s) { s.script("POST", POLISH, Reply::error(3050201, "upstream")); },
     {}, "upstream", 3050201, 502},
    {"cuts the connection inside the body",
     400'000,
     [](test::ServiceDouble& s) {
         Reply r;
         r.fault = Fault::CutMidBody;
         r.stop_reading_after = 16'384;
         s.script("POST", POLISH, r);
     },
     {},
     R"(polish request: .+)"},
};

class PolishAgainstDouble : public testing::TestWithParam<ServerCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start(&error)) << error;
        issued = service.issue_session("u@example.com", "client-U");
    }
    void TearDown() override { EXPECT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE)); }

    PolishRequest request_of(std::size_t bytes) const {
        return PolishRequest{service.base_url() + POLISH, issued.session_token, issued.client_id,
                             "7c9e6679-7425-40de-944b-e07fc1f90ae7", "ja",
                             std::make_shared<const std::string>(pattern_bytes(bytes)), "audio.wav", "audio/wav",
                             AudioTrim::Client};
    }

    std::string error;
    test::ServiceDouble service{small_buffers()};
    test::IssuedSession issued;
};

TEST_P(PolishAgainstDouble, EachServerBehaviour) {
    const ServerCase& c = GetParam();
    c.arrange(service);
    CurlHttp http(CurlHttpSettings{service.ca_file()});
    const Api api(http, service.base_url());
    const PolishConfig config = quick_config();
    std::vector<PolishEvent> events;
    const PolishRequest request = request_of(c.audio_bytes);

    auto result = run_polish_upload(api, request, [&](const PolishEvent& e) { events.push_back(e); }, config);

    // The events, as their log lines.
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_TRUE(std::regex_match(polish_event_text(events[i]), std::regex(c.events[i]))) << polish_event_text(events[i]);
    }
    if (c.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(std::regex_match(result.error().message, std::regex(*c.error))) << result.error().message;
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().status, c.status);
        if (c.code == 0) {
            EXPECT_EQ(error_i18n_key(result.error()), "error.network");
        }
    } else {
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->polished_text, "Hello from the service double.");
        EXPECT_EQ(result->pipeline_latency_ms, 42);
        EXPECT_EQ(result->detected_language, "en");
    }

    // Every request the double saw is the same request: its headers and its parts, in order.
    const auto seen = service.requests_to(POLISH);
    ASSERT_EQ(seen.size(), c.requests_seen);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& r = seen[i];
        EXPECT_EQ(r.header("Authorization"), "Bearer " + issued.session_token);
        EXPECT_EQ(r.header("X-Client-ID"), "client-U");
        EXPECT_EQ(r.header("X-Request-ID"), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
        EXPECT_EQ(r.header("Expect"), std::nullopt);
        EXPECT_EQ(r.header("Content-Length").has_value(), true);
        EXPECT_FALSE(r.chunked);
        if (i > 0) {
            EXPECT_NE(r.connection, seen[i - 1].connection) << "a resend rides a fresh connection";
        }
        if (!r.body_complete) continue;
        ASSERT_EQ(r.parts.size(), 2u);
        EXPECT_EQ(r.parts[0], (test::FormPart{"audio", "audio.wav", "audio/wav", *request.audio}));
        EXPECT_EQ(r.parts[1], (test::FormPart{"target_language", std::nullopt, std::nullopt, "ja"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Behaviours, PolishAgainstDouble, testing::ValuesIn(SERVER_CASES),
                         [](const auto& info) {
                             std::string name;
                             for (char ch : std::string(info.param.name)) {
                                 if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             }
                             return name;
                         });

// The figures behind the events: what was handed when the body stalled, and how long the
// watch waited, against the timings it was given.
class PolishFigures : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start(&error)) << error;
        issued = service.issue_session("f@example.com", "client-F");
    }
    void TearDown() override { EXPECT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE)); }

    AttemptOutcome attempt(std::size_t bytes, ResponseWatch watch) {
        CurlHttp http(CurlHttpSettings{service.ca_file()});
        const Api api(http, service.base_url());
        PolishRequest request{service.base_url() + POLISH, issued.session_token, issued.client_id, "id", "source",
                              std::make_shared<const std::string>(pattern_bytes(bytes)), "audio.opus", "audio/ogg",
                              AudioTrim::Client};
        return polish_upload_request(api, request, 30s, watch, config);
    }

    std::string error;
    test::ServiceDouble service{small_buffers()};
    test::IssuedSession issued;
    PolishConfig config = quick_config();
};

TEST_F(PolishFigures, AStoppedReaderStallsWithWhatWasHandedAndTheIdleTime) {
    Reply r;
    r.fault = Fault::StopReading;
    r.stop_reading_after = 16'384;
    service.script("POST", POLISH, r);
    const auto outcome = attempt(400'000, ResponseWatch::On);
    const auto* stalled = std::get_if<AttemptOutcome::Stalled>(&outcome.value);
    ASSERT_NE(stalled, nullptr);
    EXPECT_GE(stalled->handed, 16'384u);  // the system's send buffer may have taken all of it
    EXPECT_LE(stalled->handed, 400'000u);
    EXPECT_GE(stalled->idle, config.stall_after);
}

// The system's own socket buffers on both ends: the client's send buffer grows to take the
// whole recording at once, so only what the server acknowledged shows that it stopped
// reading. The stall is counted from the server's last take, not from the watch's next tick:
// with ticks a second apart, it is seen the stall time after the server stopped reading,
// well within half a tick.
TEST(PolishWithSystemBuffers, AServerThatStopsReadingIsSeenAsStalledAndTheResendAnswers) {
    test::ServiceDouble service;
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    const auto issued = service.issue_session("d@example.com", "client-D");
    Reply stop;
    stop.fault = Fault::StopReading;
    stop.stop_reading_after = 2'000;
    service.script("POST", POLISH, stop);
    CurlHttp http(CurlHttpSettings{service.ca_file()});
    const Api api(http, service.base_url());
    PolishConfig config = quick_config();
    config.budget = 20s;
    config.stall_after = 2s;
    config.watch_interval = 1s;
    const PolishRequest request{service.base_url() + POLISH, issued.session_token, issued.client_id, "id", "source",
                                std::make_shared<const std::string>(pattern_bytes(233'644)), "audio.wav",
                                "audio/wav", AudioTrim::Client};
    std::vector<PolishEvent> events;

    auto result = run_polish_upload(api, request, [&](const PolishEvent& e) { events.push_back(e); }, config);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_EQ(events.size(), 3u);
    const auto* stall = std::get_if<PolishEvent::UploadStall>(&events[0].value);
    ASSERT_NE(stall, nullptr) << polish_event_text(events[0]);
    EXPECT_EQ(stall->total, 233'644u);
    EXPECT_GE(stall->idle_ms, 2000u);
    EXPECT_LT(stall->idle_ms, 2000u + 500u);
    const auto* retry = std::get_if<PolishEvent::RetryStart>(&events[1].value);
    ASSERT_NE(retry, nullptr) << polish_event_text(events[1]);
    EXPECT_EQ(retry->reason, "stall");
    // Counted from the start: connecting and filling the buffers take a moment more.
    EXPECT_LE(retry->elapsed_ms, 2000u + 1000u + 2000u);
    const auto* retried = std::get_if<PolishEvent::RetryResult>(&events[2].value);
    ASSERT_NE(retried, nullptr) << polish_event_text(events[2]);
    EXPECT_EQ(retried->result, "http=200");
    const auto seen = service.requests_to(POLISH);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_TRUE(seen[0].stopped_reading_at.has_value());
    // The resend goes out as soon as the stall is seen.
    const auto stall_seen_after = seen[1].head_at - *seen[0].stopped_reading_at;
    EXPECT_LT(stall_seen_after, config.stall_after + config.watch_interval / 2)
        << std::chrono::duration_cast<std::chrono::milliseconds>(stall_seen_after).count() << " ms";
    EXPECT_NE(seen[1].connection, seen[0].connection);
    EXPECT_FALSE(seen[0].body_complete);
    ASSERT_TRUE(seen[1].body_complete);
    ASSERT_EQ(seen[1].parts.size(), 2u);
    EXPECT_TRUE(seen[1].parts[0].data == *request.audio);
    EXPECT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE));
}

// Counted from the body's end or the server's last take, whichever came later, and seen at
// that deadline, not at the watch's next tick (a second apart here).
TEST_F(PolishFigures, ASilentServerIsNoticedAfterTheGraceAndThePacedTime) {
    service.script("POST", POLISH, Reply::with_fault(Fault::Hang));
    config.watch_interval = 1s;
    const auto outcome = attempt(64'000, ResponseWatch::On);
    const auto* silent = std::get_if<AttemptOutcome::NoResponse>(&outcome.value);
    ASSERT_NE(silent, nullptr);
    EXPECT_GE(silent->waited, 1400ms);  // 400 ms + 64,000 B at 64,000 B/s
    EXPECT_LT(silent->waited, 1400ms + config.watch_interval / 2);
}

TEST_F(PolishFigures, WithoutTheResponseWatchASilentServerRunsIntoTheClientLimit) {
    service.script("POST", POLISH, Reply::with_fault(Fault::Hang));
    CurlHttp http(CurlHttpSettings{service.ca_file()});
    const Api api(http, service.base_url());
    PolishRequest request{service.base_url() + POLISH, issued.session_token, issued.client_id, "id", "source",
                          std::make_shared<const std::string>(pattern_bytes(1000)), "audio.opus", "audio/ogg",
                          AudioTrim::Client};
    const auto outcome = polish_upload_request(api, request, 1500ms, ResponseWatch::Off, config);
    const auto* failed = std::get_if<AttemptOutcome::Failed>(&outcome.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.kind, HttpErrorKind::Timeout);
}

}  // namespace
}  // namespace qf
