// The HTTPS layer and the stats request against the service double.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "account/stats.hpp"
#include "platform/fake/credential_store.hpp"
#include "platform/linux/http.hpp"
#include "service/service_double.hpp"
#include "service/test_pki.hpp"
#include "state/history_owner.hpp"
#include "support/eventually.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::Reply;

// Scripted replies, recorded requests and hand-built URLs all use this one path, so it has to be
// the path fetch_stats asks for. It is appended to base_url() and therefore starts with a slash.
const std::string STATS = "/api/v1/user/stats";

// gtest builds a new fixture for each test, so every test gets its own double, and scripted faults
// and recorded requests do not carry over from one to the next.
class HttpAgainstDouble : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // double that did not start.
        ASSERT_TRUE(service.start(&error)) << error;
        issued = service.issue_session("a@example.com", "client-A");
        // The client-side session is filled from what the double just issued. A test can then
        // revoke issued.session_token on the double while the client still holds the same token.
        session = Session{issued.session_token, issued.client_id, issued.expires_at, issued.email, issued.user_id};
    }

    [[nodiscard]] Api api_with(Http& http_service, ApiTimings timings = {}) const {
        return Api(http_service, service.base_url(), timings);
    }

    test::ServiceDouble service;
    test::IssuedSession issued;
    Session session;
};

// An HTTPS service that trusts the double's CA (made when the double starts).
CurlHttp trusting(const test::ServiceDouble& service, std::size_t max_reply_bytes = 4 * 1024 * 1024) {
    // The CA file is asked for here, so the double must already be started. The default cap of 4 *
    // 1024 * 1024 is 4194304, the number spelled out in the last message of ReplyBodiesAreBounded;
    // the two change together.
    return CurlHttp(CurlHttpSettings{service.ca_file(), max_reply_bytes});
}

TEST_F(HttpAgainstDouble, StatsRoundTrip) {
    service.set_stats("a@example.com", {{"credits_remaining", 12}, {"max_input_seconds", 90}});
    CurlHttp http = trusting(service);
    auto quota = fetch_stats(api_with(http), session);
    // gtest evaluates the streamed text only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(quota.has_value()) << quota.error().message;
    EXPECT_EQ(quota->credits_remaining, 12);
    EXPECT_EQ(quota->max_input_seconds, 90u);
    EXPECT_EQ(quota->user_id, issued.user_id);
    auto seen = service.requests_to(STATS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + issued.session_token);
    EXPECT_EQ(seen[0].header("X-Client-ID"), "client-A");
    EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(HttpAgainstDouble, RefusedSessionReadsAsReauthenticate) {
    // Only the double learns of this. The session in the fixture is unchanged, so the request
    // still goes out with its token and the refusal comes from the service.
    service.revoke(issued.session_token);
    CurlHttp http = trusting(service);
    auto quota = fetch_stats(api_with(http), session);
    ASSERT_FALSE(quota.has_value());
    EXPECT_EQ(quota.error().kind, ErrorKind::Reauthenticate);
    EXPECT_EQ(quota.error().code, 1040102);
    EXPECT_EQ(quota.error().status, 401);
}

TEST_F(HttpAgainstDouble, ACertificateFromAnotherCaIsRefused) {
    test::TempDir dir;
    auto other = test::make_test_pki("Some other CA");
    ASSERT_TRUE(other.has_value());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a client is pointed at it.
    std::ofstream(dir.path() / "other.pem") << other->ca_cert_pem;
    CurlHttp other_ca(CurlHttpSettings{dir.path() / "other.pem"});
    CurlHttp system_roots{CurlHttpSettings{}};
    for (Http* h : {static_cast<Http*>(&other_ca), static_cast<Http*>(&system_roots)}) {
        auto quota = fetch_stats(api_with(*h), session);
        ASSERT_FALSE(quota.has_value());
        EXPECT_TRUE(quota.error().message.starts_with("stats request: ")) << quota.error().message;
        // Status 0 stands for "no HTTP reply": the connection failed before there was a status to
        // report.
        EXPECT_EQ(quota.error().status, 0);
        EXPECT_EQ(error_i18n_key(quota.error()), "error.network");
    }
    EXPECT_TRUE(service.requests().empty());  // nothing was sent over the refused connection
}

TEST_F(HttpAgainstDouble, OnlyHttpsIsSpoken) {
    CurlHttp http = trusting(service);
    Api plain(http, "http://127.0.0.1:" + std::to_string(service.port()));
    auto quota = fetch_stats(plain, session);
    ASSERT_FALSE(quota.has_value());
    // The exact message shows that the client itself refused the scheme. An empty request list
    // would not prove that alone, since plain text sent to a TLS port could leave it empty too.
    EXPECT_EQ(quota.error().message, "stats request: refusing a URL that is not https");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(HttpAgainstDouble, ARedirectIsReturnedNotFollowed) {
    Reply moved;
    moved.status = 302;
    // raw_body is an optional, so this sets a body of no bytes, which is different from leaving it
    // unset.
    moved.raw_body = "";
    // The target is on the same double, so a followed redirect would show up as a second request.
    // That is why the count below is taken over all requests and not just those to STATS.
    moved.headers = {{"Location", service.base_url() + "/api/v1/elsewhere"}};
    service.script("GET", STATS, moved);
    CurlHttp http = trusting(service);
    auto quota = fetch_stats(api_with(http), session);
    ASSERT_FALSE(quota.has_value());
    EXPECT_EQ(quota.error().status, 302);
    EXPECT_EQ(error_i18n_key(quota.error()), "error.generic");
    ASSERT_EQ(service.requests().size(), 1u);  // the bearer token went nowhere else
}

TEST_F(HttpAgainstDouble, ReplyBodiesAreBounded) {
    // 64 * 1024 is 65536, the number in the expected message below.
    const std::size_t cap = 64 * 1024;
    CurlHttp http = trusting(service, cap);
    const std::string padding = std::string(R"({"code":0,"data":{},"pad":")");
    // With a length announced, and chunked (no length: the cap must hold while reading).
    for (bool chunked : {false, true}) {
        // The limit is inclusive: a body of exactly cap bytes passes and one byte more fails.
        for (std::size_t size : {cap, cap + 1}) {
            Reply big;
            // The opening text is 27 bytes and the closing quote and brace are 2, so for 65536
            // bytes the filler is 65507. The body stays valid JSON, so the row at the cap can
            // succeed and size is the only thing that differs between the rows.
            big.raw_body = padding + std::string(size - padding.size() - 2, 'x') + "\"}";
            big.chunked = chunked;
            ASSERT_EQ(big.raw_body->size(), size);
            service.script("GET", STATS, big);
            auto quota = fetch_stats(api_with(http), session);
            if (size == cap) {
                EXPECT_TRUE(quota.has_value()) << chunked << ": " << quota.error().message;
            } else {
                ASSERT_FALSE(quota.has_value()) << chunked;
                EXPECT_EQ(quota.error().message, "stats request: reply body larger than 65536 bytes") << chunked;
                // An oversized body counts as a failed transfer, so the status stays 0 even though
                // a reply had begun to arrive.
                EXPECT_EQ(quota.error().status, 0) << chunked;
            }
        }
    }
    Reply chunked_reply = Reply::raw(R"({"code":0,"data":{}})");
    chunked_reply.chunked = true;
    service.script("GET", STATS, chunked_reply);
    // This goes through a client directly because the reply's headers are needed, which the quota
    // from fetch_stats does not carry. The temporary client lives until the end of the full
    // expression, which covers the whole send.
    auto sent = (*http.client(HttpClientOptions{10s}))
                    ->send(HttpRequest{HttpMethod::Get, service.base_url() + STATS, signed_in_headers(session), {}, {}});
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    EXPECT_EQ(sent->header("Transfer-Encoding"), "chunked");  // the chunked rows above did test that path
    EXPECT_EQ(sent->header("Content-Length"), std::nullopt);
    // The production cap is a few MiB: a 5 MiB reply fails the same way.
    CurlHttp production = trusting(service);
    Reply huge;
    // 5 MiB is 5242880 bytes, above the 4194304 cap. Spaces alone are not a JSON document, so a
    // body that got past the cap would not produce the message expected below.
    huge.raw_body = std::string(5 * 1024 * 1024, ' ');
    service.script("GET", STATS, huge);
    auto quota = fetch_stats(api_with(production), session);
    ASSERT_FALSE(quota.has_value());
    EXPECT_EQ(quota.error().message, "stats request: reply body larger than 4194304 bytes");
}

TEST_F(HttpAgainstDouble, TimeOutsAreToldApartFromOtherFailures) {
    CurlHttp http = trusting(service);
    struct Case {
        const char* name;
        // A function and not a ready-made reply, because each fault is set up just before its own
        // request and one of them is a handshake fault, not a scripted reply.
        std::function<void()> arrange;
        HttpErrorKind kind;
    };
    const Case cases[] = {
        {"no reply", [&] { service.script("GET", STATS, Reply::with_fault(Fault::Hang)); }, HttpErrorKind::Timeout},
        {"handshake never completes", [&] { service.hang_handshakes(1); }, HttpErrorKind::Timeout},
        {"reply slower than the limit", [&] { service.script("GET", STATS, Reply::delayed(2s)); },
         HttpErrorKind::Timeout},
        {"connection cut before the reply", [&] { service.script("GET", STATS, Reply::with_fault(Fault::CutBeforeReply)); },
         HttpErrorKind::Other},
        {"connection cut inside the reply", [&] { service.script("GET", STATS, Reply::with_fault(Fault::CutMidReply)); },
         HttpErrorKind::Other},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto client = http.client(HttpClientOptions{300ms});
        ASSERT_TRUE(client.has_value());
        HttpRequest request{HttpMethod::Get, service.base_url() + STATS, signed_in_headers(session), {}, {}};
        const auto started = std::chrono::steady_clock::now();
        auto reply = (*client)->send(request);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_EQ(reply.error().kind, c.kind) << c.name << ": " << reply.error().message;
        // The bound lies below the 2 s of the delayed reply, so that row can only pass if the
        // client's own 300 ms limit ended the request.
        EXPECT_LT(took, 1500ms) << c.name;
        // Only timeouts have a lower bound, as a cut connection may fail at once. It shows that
        // the limit was really waited out, with 20 ms of slack under the 300 ms.
        if (c.kind == HttpErrorKind::Timeout) {
            EXPECT_GE(took, 280ms) << c.name;
        }
    }
}

TEST_F(HttpAgainstDouble, AHangEndsAtTheStatsLimitWithTheNetworkError) {
    CurlHttp http = trusting(service);
    ApiTimings quick;
    // Only the stats limit is shortened; the other timings keep their defaults. fetch_stats has to
    // pass this value on to its client for the hang to end after 250 ms.
    quick.stats = 250ms;
    service.script("GET", STATS, Reply::with_fault(Fault::Hang));
    auto quota = fetch_stats(api_with(http, quick), session);
    ASSERT_FALSE(quota.has_value());
    EXPECT_TRUE(quota.error().message.starts_with("stats request: ")) << quota.error().message;
    EXPECT_EQ(error_i18n_key(quota.error()), "error.network");
}

TEST_F(HttpAgainstDouble, ACancelEndsARequestInFlight) {
    CurlHttp http = trusting(service);
    service.script("GET", STATS, Reply::with_fault(Fault::Hang));
    // The 30 s limit is far above the 2 s checked at the end, so a timeout cannot be mistaken for
    // the cancel.
    auto client = http.client(HttpClientOptions{30s});
    HttpCancel cancel;
    // Cancels once the request is in flight: the double has read it and holds it.
    std::thread canceller([&] {
        // EXPECT and not ASSERT: a fatal failure would return from the lambda before the cancel,
        // and the send below would then sit out its full 30 s.
        EXPECT_TRUE(service.wait_for_requests(STATS, 1, test::EVENTUALLY_DEADLINE));
        cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto reply = (*client)->send(HttpRequest{HttpMethod::Get, service.base_url() + STATS, {}, {}, {}}, &cancel);
    // The join comes before the first ASSERT, because returning from the test with a joinable
    // std::thread would terminate the process.
    canceller.join();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, HttpErrorKind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The program's end stops the requests in flight (the pages' commands, which its end waits
// for) and every later one, whichever client sends them.
TEST_F(HttpAgainstDouble, AStopEndsTheRequestsInFlightAndLaterOnes) {
    CurlHttp http = trusting(service);
    service.script("GET", STATS, Reply::with_fault(Fault::Hang));
    auto client = http.client(HttpClientOptions{30s});
    std::thread stopper([&] {
        EXPECT_TRUE(service.wait_for_requests(STATS, 1, test::EVENTUALLY_DEADLINE));
        http.stop();
    });
    // No HttpCancel is passed here, so the Cancelled result can only come from http.stop().
    auto reply = (*client)->send(HttpRequest{HttpMethod::Get, service.base_url() + STATS, {}, {}, {}});
    stopper.join();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, HttpErrorKind::Cancelled);

    // A client can still be had after the stop; the refusal shows when it sends. This one is new,
    // so the stop is seen to belong to the service and not to the client that was in flight.
    auto later = http.client(HttpClientOptions{30s});
    auto again = (*later)->send(HttpRequest{HttpMethod::Get, service.base_url() + STATS, {}, {}, {}});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, HttpErrorKind::Cancelled);
}

// Hands out `data` in pieces of at most `piece` bytes, saying "nothing yet" between pieces
// for `gap`, as a recording that is still being encoded does.
class PacedSource final : public HttpBodySource {
public:
    // The piece size must be above zero: with 0, pull would hand out zero bytes as data again and
    // again and never reach the end. With fail_at_end set, the source reports that failure where
    // it would otherwise report the end.
    PacedSource(std::string data, std::size_t piece, std::chrono::milliseconds gap,
                std::optional<std::string> fail_at_end = std::nullopt)
        : m_data(std::move(data)), m_piece(piece), m_gap(gap), m_fail_at_end(std::move(fail_at_end)) {}
    BodyPull pull(std::span<char> buffer) override {
        // Checked before the pacing, so the end or the failure is reported on the next pull after
        // the last byte, without another gap. Empty data ends on the first pull.
        if (m_offset == m_data.size()) {
            if (m_fail_at_end) return {PullStatus::Failed, 0, *m_fail_at_end};
            return {PullStatus::End, 0, {}};
        }
        auto now = std::chrono::steady_clock::now();
        if (now < m_next_at) return {PullStatus::Pending, 0, {}};
        // The smallest of what is left of the piece, the room in the buffer and what is left of
        // the data. With pieces of 16384 and a buffer of 10000, one piece goes out as 10000 and
        // then 6384, with no gap between the two.
        std::size_t n = std::min({m_piece - m_in_piece, buffer.size(), m_data.size() - m_offset});
        std::copy_n(m_data.data() + m_offset, n, buffer.data());
        m_offset += n;
        m_in_piece += n;
        if (m_in_piece == m_piece) {  // a whole piece went out (the client may take it in parts)
            m_in_piece = 0;
            m_next_at = now + m_gap;
        }
        // Counts only the pulls that handed out data, not the pending ones or the end.
        ++pulls;
        return {PullStatus::Data, n, {}};
    }
    int pulls = 0;

private:
    std::string m_data;
    std::size_t m_piece;
    std::chrono::milliseconds m_gap;
    std::optional<std::string> m_fail_at_end;
    std::size_t m_offset = 0;
    std::size_t m_in_piece = 0;
    // Starts at the clock's epoch, so the first pull is not held back.
    std::chrono::steady_clock::time_point m_next_at{};
};

// 131 is odd, so the values run through all 256 bytes before they repeat: 7, 138, 13 and so on,
// with zero and line-break bytes among them. Text handling along the way, or lost or shifted
// bytes, would therefore show in a comparison.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

TEST_F(HttpAgainstDouble, MultipartPartsArriveWholeWhetherKnownInLengthOrStreamed) {
    CurlHttp http = trusting(service);
    const std::string audio = pattern_bytes(40'000);
    struct Case {
        const char* name;
        // A value announces the audio part's length, which lets the whole body have a known
        // length. Without one the body has to be sent chunked, which the last field expects.
        std::optional<std::uint64_t> announced;
        bool chunked;
    };
    for (const Case& c : {Case{"known length", audio.size(), false}, Case{"streamed", std::nullopt, true}}) {
        // The double keeps its requests across rows, so they are cleared for the count of one
        // below to hold in the second row too.
        service.clear_requests();
        // 40000 bytes in pieces of 16384 make three: 16384, 16384 and 7232, with two gaps between
        // them. The pointer is shared because the request holds the source while the test reads
        // its pull count afterwards.
        auto source = std::make_shared<PacedSource>(audio, 16'384, 150ms);
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = service.base_url() + "/polish";
        request.headers = signed_in_headers(session);
        request.form.push_back({"audio_trim", std::nullopt, std::nullopt, "server", nullptr, std::nullopt});
        // The audio sits between two text parts, so a wrong length or boundary would also damage
        // the part after it. Text parts carry their data inline and have a null source.
        request.form.push_back({"audio", "audio.opus", "audio/ogg", "", source, c.announced});
        request.form.push_back({"target_language", std::nullopt, std::nullopt, "de", nullptr, std::nullopt});
        auto client = http.client(HttpClientOptions{10s});
        auto reply = (*client)->send(request);
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().message;
        EXPECT_EQ(reply->status, 200) << c.name;
        auto seen = service.requests_to("/polish");
        ASSERT_EQ(seen.size(), 1u);
        const auto& r = seen[0];
        EXPECT_EQ(r.chunked, c.chunked) << c.name;
        ASSERT_EQ(r.parts.size(), 3u) << c.name;
        EXPECT_EQ(r.parts[0], (test::FormPart{"audio_trim", std::nullopt, std::nullopt, "server"}));
        EXPECT_EQ(r.parts[1].file_name, "audio.opus");
        EXPECT_EQ(r.parts[1].content_type, "audio/ogg");
        // Compared inside EXPECT_TRUE so that a failure does not print 40000 binary bytes.
        EXPECT_TRUE(r.parts[1].data == audio) << c.name;
        EXPECT_EQ(r.parts[2].data, "de");
        // The pieces were paced 2 x 150 ms apart: the body did not arrive in one go (the
        // margin is for a double that reads late on a loaded machine).
        EXPECT_GE(r.arrival.back().first - r.arrival.front().first, 150) << c.name;
        // Three pieces need at least three pulls, and more if the client's buffer is smaller than
        // a piece.
        EXPECT_GE(source->pulls, 3) << c.name;
    }
}

TEST_F(HttpAgainstDouble, AFailingBodySourceFailsTheRequest) {
    CurlHttp http = trusting(service);
    // All 1000 bytes go out as one piece without a gap, and the next pull fails. The failure thus
    // comes after valid data, when part of the body may already be on its way.
    auto source = std::make_shared<PacedSource>(pattern_bytes(1000), 1000, 0ms, "round aborted");
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = service.base_url() + "/polish";
    request.headers = signed_in_headers(session);
    request.form.push_back({"audio", "audio.opus", "audio/ogg", "", source, std::nullopt});
    auto reply = (*http.client(HttpClientOptions{10s}))->send(request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, HttpErrorKind::BodyFailed);
    EXPECT_EQ(reply.error().message, "request body: round aborted");
    service.wait_for_requests("/polish", 1, 50ms);  // never true: just lets the double catch up
    // A loop and not a count, since the double may or may not have recorded the broken request. If
    // it did, the body must not look finished.
    for (const auto& r : service.requests_to("/polish")) EXPECT_FALSE(r.body_complete);  // never seen as whole
}

// A chunked body whose bytes arrive from another thread, announced by the source's wake.
class WakingSource final : public HttpBodySource {
public:
    // Runs on the sending side while add runs on the producer's thread, so both take the mutex.
    // The end is looked at only once all bytes are handed out, so a last page added together with
    // the end is not lost.
    BodyPull pull(std::span<char> buffer) override {
        std::lock_guard lock(m_mutex);
        if (m_offset < m_data.size()) {
            const std::size_t n = std::min(buffer.size(), m_data.size() - m_offset);
            std::copy_n(m_data.data() + m_offset, n, buffer.data());
            m_offset += n;
            return {PullStatus::Data, n, {}};
        }
        // Pending means "no bytes yet, but not the end"; the transfer then rests until add wakes
        // it or the poll interval passes.
        return m_ended ? BodyPull{PullStatus::End, 0, {}} : BodyPull{PullStatus::Pending, 0, {}};
    }
    void set_wake(std::function<void()> wake) override { m_wake.set(std::move(wake)); }
    void add(std::string bytes, bool last) {
        {
            // The bytes and the end flag change under one lock, so pull cannot see the flag
            // without the bytes that belong to it.
            std::lock_guard lock(m_mutex);
            m_data += bytes;
            m_ended = last;
        }
        // Called after the lock is released. The wake leads to another pull, which takes the same
        // non-recursive mutex and would block if it were still held here.
        m_wake.wake();
    }

private:
    std::mutex m_mutex;
    std::string m_data;
    // Bytes already handed out stay in m_data; this marks where the next pull goes on and never
    // exceeds its size.
    std::size_t m_offset = 0;
    bool m_ended = false;
    HttpWakeSlot m_wake;
};

TEST_F(HttpAgainstDouble, AWokenBodyIsTakenAtOnceNotAtTheNextPoll) {
    CurlHttpSettings settings{service.ca_file()};
    settings.poll_interval = std::chrono::milliseconds(60'000);  // only a wake can resume the body
    CurlHttp http(settings);
    auto source = std::make_shared<WakingSource>();
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = service.base_url() + "/polish";
    request.headers = signed_in_headers(session);
    request.form.push_back({"audio", "audio.opus", "audio/ogg", "", source, std::nullopt});
    std::thread producer([&] {
        // Waits until the double has seen the request, so the first page is added to a transfer
        // that is already under way.
        ASSERT_TRUE(service.wait_until([](const auto& requests) { return !requests.empty(); }, test::EVENTUALLY_DEADLINE));
        source->add("first page ", false);
        // The last page is added only after the first has reached the double, so the two cannot go
        // out together and each needs a wake of its own. requests[0] exists because the wait above
        // saw a non-empty list.
        ASSERT_TRUE(service.wait_until(
            [](const auto& requests) { return requests[0].body.find("first page") != std::string::npos; }, test::EVENTUALLY_DEADLINE));
        source->add("last page", true);
    });
    const auto started = std::chrono::steady_clock::now();
    // The 120 s limit is above the 60 s poll interval, so a missed wake would show as a slow
    // success and fail the 30 s check below, not as a timeout.
    auto reply = (*http.client(HttpClientOptions{120s}))->send(request);
    producer.join();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    const auto seen = service.requests_to("/polish");
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].parts.size(), 1u);
    EXPECT_EQ(seen[0].parts[0].data, "first page last page");
}

TEST_F(HttpAgainstDouble, EveryRequestTakesAConnectionOfItsOwn) {
    CurlHttp http = trusting(service);
    // One client makes both requests, so the different connections below show that even a single
    // client does not reuse one.
    auto client = http.client(HttpClientOptions{10s});
    ASSERT_TRUE(client.has_value());
    for (int i = 0; i < 2; ++i) {
        auto reply = (*client)->send(HttpRequest{HttpMethod::Get, service.base_url() + STATS, signed_in_headers(session), {}, {}});
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
    }
    const auto seen = service.requests_to(STATS);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].connection, seen[1].connection);
}

TEST_F(HttpAgainstDouble, JsonBodiesGoWithTheirContentType) {
    CurlHttp http = trusting(service);
    // The header list is empty, so the Content-Type seen by the double must have been added by the
    // HTTP layer for a plain body.
    HttpRequest request{HttpMethod::Post, service.base_url() + "/api/v1/auth/email/send-code", {},
                        R"({"client_id":"c","email":"b@example.com","locale":"en","platform":"windows"})", {}};
    auto reply = (*http.client(HttpClientOptions{10s}))->send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    auto seen = service.requests_to("/api/v1/auth/email/send-code");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // libcurl can add "Expect: 100-continue" to a POST by itself and then hold the body back while
    // it waits for the server's go-ahead.
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
    EXPECT_EQ(seen[0].json()["email"], "b@example.com");
    // A code exists only if the double parsed the body and acted on it, which goes further than
    // the 200.
    EXPECT_TRUE(service.last_code("b@example.com").has_value());
}

// The quota module keeps its recording limit and upload flags for the whole process, so they are
// reset before each test and again after it. Otherwise values from one test would satisfy or break
// the checks of another.
class QuotaAgainstDouble : public HttpAgainstDouble {
protected:
    void SetUp() override {
        // Must come first: it starts the double and fills the session that is stored below.
        HttpAgainstDouble::SetUp();
        reset_quota_module_for_test();
        // quota_command is given the store and not a session, so the signed-in session has to be
        // in there before a test calls it.
        ASSERT_TRUE(store_session(store, session).has_value());
        service.set_stats("a@example.com", {{"max_input_seconds", 75}, {"upload_audio_format", "ogg_opus"},
                                            {"upload_streaming", true}});
    }
    void TearDown() override { reset_quota_module_for_test(); }

    test::ScopedAppData appdata;
    FakeCredentialStore store;
};

TEST_F(QuotaAgainstDouble, CommandAppliesAFreshReply) {
    CurlHttp http = trusting(service);
    auto reply = quota_command(store, api_with(http));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["max_input_seconds"], 75);
    // The user id is kept out of the command's reply, although the history owner checked below is
    // derived from it.
    EXPECT_FALSE(reply->contains("user_id"));
    EXPECT_EQ(server_recording_limit(), 75u);
    EXPECT_TRUE(UPLOAD_OGG_OPUS.load());
    EXPECT_TRUE(UPLOAD_STREAMING.load());
    EXPECT_EQ(read_history_owner(), history_owner_marker(issued.user_id));
}

TEST_F(QuotaAgainstDouble, AReplyArrivingAfterSignOutWritesNothing) {
    CurlHttp http = trusting(service);
    const Api api = api_with(http);
    // The one-second delay leaves time to sign out between the request's arrival and its reply.
    service.script("GET", STATS, Reply::delayed(1s));
    // Written by the command thread and read only after the join, so it needs no lock.
    Result<OrderedJson, std::string> reply;
    std::thread command([&] { reply = quota_command(store, api); });
    // Once the double has the request, the command has already read the session and sent it.
    // Signing out earlier could leave it with no session to send, which is a different case.
    ASSERT_TRUE(service.wait_for_requests(STATS, 1, 5s));
    delete_session_locked(store);  // signed out while the reply is on its way
    command.join();
    // The command still succeeds; what the sign-out prevents is its effects. The four checks below
    // are the counterparts of the limit, the flags and the owner that CommandAppliesAFreshReply
    // expects to be set.
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(server_recording_limit(), std::nullopt);
    EXPECT_FALSE(UPLOAD_OGG_OPUS.load());
    EXPECT_FALSE(UPLOAD_STREAMING.load());
    EXPECT_EQ(read_history_owner(), std::nullopt);
}

}  // namespace
}  // namespace qf
