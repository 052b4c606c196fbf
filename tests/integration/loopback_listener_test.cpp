// The loopback listener on real sockets, with the redirect wait the browser sign-ins run.
#include "platform/linux/loopback_listener.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include "account/sign_in/loopback_redirect.hpp"
#include "support/loopback_client.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// Whole responses for language "en", the same language start_wait hands to the wait. The tests
// compare everything a client reads up to the close with them, so both must use one language.
const std::string HANDOFF = loopback_page_response("en", AnswerPage::Handoff);
const std::string FAILED = loopback_page_response("en", AnswerPage::Failed);

// One wait on a fresh listener, running on a thread of its own.
struct Wait {
    std::uint16_t port = 0;
    // Comes from std::async, so destroying it blocks until the wait has ended. A test that leaves
    // early on a failed assertion still sits out the wait's own deadline.
    std::future<Result<RedirectQuery, SignInError>> result;

    // Only a snapshot that leaves the result in place, so get can still follow.
    [[nodiscard]] bool ended() { return result.wait_for(0s) == std::future_status::ready; }
    // Takes the result out of the future, so call it once per Wait. Passing 60 s is reported as a
    // failure, but the call then goes on blocking until the wait ends.
    [[nodiscard]] Result<RedirectQuery, SignInError> get() {
        EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
        return result.get();
    }
};

// Binds on the caller's thread, so the port is known on return, and then runs the wait on another.
// By default every query that reaches the filter is decisive, and the empty stop token can't be
// stopped.
Wait start_wait(RedirectWaitTimings timings = {}, RedirectFilter decisive = [](const RedirectQuery&) { return true; },
                std::stop_token stop = {}) {
    // Static, so it outlives the listeners that the waits run on their own threads.
    static SocketLoopbackNetwork network;
    auto bound = bind_loopback(network);
    EXPECT_TRUE(bound.has_value());
    if (!bound) return {};
    Wait wait;
    wait.port = static_cast<std::uint16_t>(std::stoi(bound->redirect_address.substr(REDIRECT_ADDRESS_PREFIX.size())));
    // std::stoi stops at the first character that isn't a digit, so rebuilding the address shows
    // that nothing, such as a trailing slash, follows the port.
    EXPECT_EQ(bound->redirect_address, "http://127.0.0.1:" + std::to_string(wait.port));
    // The async policy is needed: a deferred task would start only inside get, and the clients
    // before it would find nobody serving. The lambda is mutable because it gives its listener
    // away to the wait.
    wait.result =
        std::async(std::launch::async, [listener = std::move(bound->listener), timings, decisive, stop]() mutable {
            return oauth_wait_with_timeout(std::move(listener), "en", decisive, timings, stop);
        });
    return wait;
}

std::string with_headers(std::string_view line) { return std::string(line) + "\r\nHost: 127.0.0.1\r\n\r\n"; }

TEST(RedirectWait, EachRequestGetsItsPageAndOnlyAnOutcomeEndsTheWait) {
    struct Case {
        std::string request;
        const std::string& page;
        std::optional<RedirectQuery> ends_with;  // none: the wait goes on
    };
    // A code, a ticket or an error is an outcome, and an empty code counts too. An error decides
    // the page even beside a ticket: "ticket=t1&error=x" ends the wait with both values but shows
    // FAILED. A code doesn't count with POST, with a lower-case "get" or on a path such as
    // /favicon.icon.
    const Case cases[] = {
        {with_headers("GET /?code=abc&state=xyz HTTP/1.1"), HANDOFF, RedirectQuery{"abc", "xyz", {}, {}}},
        {with_headers("GET /?error=access_denied&state=xyz HTTP/1.1"), FAILED,
         RedirectQuery{{}, "xyz", {}, "access_denied"}},
        {with_headers("GET /?ticket=t1 HTTP/1.1"), HANDOFF, RedirectQuery{{}, {}, "t1", {}}},
        {with_headers("GET /?ticket=t1&error=x HTTP/1.1"), FAILED, RedirectQuery{{}, {}, "t1", "x"}},
        {with_headers("GET /?code=&state=s HTTP/1.1"), HANDOFF, RedirectQuery{"", "s", {}, {}}},
        {"GET /?code=no-line-feed", HANDOFF, RedirectQuery{"no-line-feed", {}, {}, {}}},
        // A request without an outcome (the address typed by hand, a stray page, a probe of
        // the port) is answered and the browser may still come back.
        {with_headers("GET / HTTP/1.1"), FAILED, std::nullopt},
        {with_headers("GET /callback HTTP/1.1"), FAILED, std::nullopt},
        {with_headers("GET /?state=s HTTP/1.1"), FAILED, std::nullopt},
        {with_headers("POST /?code=a HTTP/1.1"), FAILED, std::nullopt},
        {with_headers("get /?code=a HTTP/1.1"), FAILED, std::nullopt},
        {with_headers("GET"), FAILED, std::nullopt},
        {"", FAILED, std::nullopt},
        {with_headers("GET /favicon.ico HTTP/1.1"), FAILED, std::nullopt},
        {with_headers("GET /favicon.icon?code=a HTTP/1.1"), FAILED, std::nullopt},
    };
    for (const auto& c : cases) {
        Wait wait = start_wait();
        test::LoopbackClient client(wait.port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.request));
        // Without a line feed the request ends where the browser stops sending.
        if (c.request.find('\n') == std::string::npos) client.finish_sending();
        EXPECT_EQ(client.read_to_end(), c.page) << c.request;
        client.close();
        if (c.ends_with) {
            auto query = wait.get();
            ASSERT_TRUE(query.has_value()) << c.request;
            EXPECT_EQ(*query, *c.ends_with) << c.request;
            continue;
        }
        // This look alone could come too early to notice an ending wait. The proof is the next
        // request: it is served on the same port, and its code "end" is the one the wait returns.
        EXPECT_FALSE(wait.ended()) << c.request;
        EXPECT_EQ(test::loopback_request(wait.port, with_headers("GET /?code=end HTTP/1.1")), HANDOFF);
        auto query = wait.get();
        ASSERT_TRUE(query.has_value()) << c.request;
        EXPECT_EQ(query->code, "end") << c.request;
    }
}

TEST(RedirectWait, AnIdleConnectionAndAStrayRequestDoNotHoldUpTheRedirect) {
    Wait wait = start_wait();
    // Opened first and left silent, so a listener that served one connection at a time would be
    // stuck on it while the next two requests came in.
    test::LoopbackClient idle(wait.port);
    ASSERT_TRUE(idle.connected());
    EXPECT_EQ(test::loopback_request(wait.port, with_headers("GET /favicon.ico HTTP/1.1")), FAILED);
    EXPECT_EQ(test::loopback_request(wait.port, with_headers("GET /?code=c1&state=s1 HTTP/1.1")), HANDOFF);
    auto query = wait.get();
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(query->code, "c1");
    EXPECT_EQ(idle.read_to_end(), "");  // dropped unanswered when the wait ended
    EXPECT_FALSE(test::LoopbackClient(wait.port).connected());  // nobody listens any more
}

TEST(RedirectWait, ARequestLineSplitOverTwoWritesIsReadWhole) {
    Wait wait = start_wait();
    test::LoopbackClient split(wait.port);
    // Neither a line feed nor an end of sending follows, so the listener has to keep this piece
    // and wait for more.
    ASSERT_TRUE(split.send("GET /?code=ab"));
    // Connections are served side by side: once this one is answered, the first piece of
    // the split line has been read too.
    EXPECT_EQ(test::loopback_request(wait.port, with_headers("GET / HTTP/1.1")), FAILED);
    ASSERT_TRUE(split.send("c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(split.read_to_end(), HANDOFF);
    split.close();
    auto query = wait.get();
    ASSERT_TRUE(query.has_value());
    // "ab" from the first write joined with "c" from the second; a line judged after the first
    // piece would have given "ab".
    EXPECT_EQ(query->code, "abc");
}

TEST(RedirectWait, AConnectionThatSendsNothingGetsTheFailedPageAtItsReadDeadline) {
    RedirectWaitTimings timings;
    // Shortens only the time for reading a connection. The wait as a whole keeps its default
    // deadline and can outlast the cut connection.
    timings.read = 50ms;
    Wait wait = start_wait(timings);
    test::LoopbackClient idle(wait.port);
    // The same kind of unfinished line is an outcome when the client ends its sending, as the
    // "no-line-feed" case above shows. Here the client stays open, so the code may be incomplete
    // and is not used.
    ASSERT_TRUE(idle.send("GET /?code=cut-by-ti"));  // a line cut by time never ends the wait
    EXPECT_EQ(idle.read_to_end(), FAILED);
    idle.close();
    EXPECT_FALSE(wait.ended());
    EXPECT_EQ(test::loopback_request(wait.port, with_headers("GET /?code=whole HTTP/1.1")), HANDOFF);
    auto query = wait.get();
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(query->code, "whole");
}

TEST(RedirectWait, ALineLongerThanTheLimitIsTakenAsFarAsTheLimit) {
    Wait wait = start_wait();
    const std::string prefix = "GET /?code=";
    // No line feed is sent, so reaching the limit is what completes the line.
    EXPECT_EQ(test::loopback_request(wait.port, prefix + std::string(5000, 'a')), HANDOFF);
    auto query = wait.get();
    ASSERT_TRUE(query.has_value());
    // The limit counts the whole line, including the 11 characters of the prefix, so a limit of n
    // leaves n - 11 letters of the 5000 sent. The test needs a limit below 5011 for anything to be
    // cut.
    EXPECT_EQ(query->code, std::string(REQUEST_LINE_MAX_BYTES - prefix.size(), 'a'));
}

TEST(RedirectWait, RequestsTheFlowDoesNotWaitForAreAnsweredAndTheWaitGoesOn) {
    // A query without a state compares unequal to "mine", so the filter turns it down like one
    // with a foreign state.
    Wait wait = start_wait({}, [](const RedirectQuery& q) { return q.state == "mine"; });
    // Carries a code, yet gets the failed page: the filter's answer picks the page as well as
    // whether the wait ends.
    EXPECT_EQ(test::loopback_request(wait.port, with_headers("GET /?code=x&state=other HTTP/1.1")), FAILED);
    EXPECT_EQ(test::loopback_request(wait.port, with_headers("GET /?code=x HTTP/1.1")), FAILED);
    EXPECT_EQ(test::loopback_request(wait.port, with_headers("GET /?code=y&state=mine HTTP/1.1")), HANDOFF);
    auto query = wait.get();
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(query->code, "y");
}

TEST(RedirectWait, TheDeadlineEndsTheWaitAndClosesTheListener) {
    RedirectWaitTimings timings;
    timings.wait = 300ms;
    Wait wait = start_wait(timings);
    test::LoopbackClient idle(wait.port);
    ASSERT_TRUE(idle.connected());
    auto query = wait.get();
    ASSERT_FALSE(query.has_value());
    EXPECT_EQ(query.error(), SignInError(SignInKey{"error.signin_timeout"}));
    // Closed without a page, unlike a connection that reaches its own read deadline, which is
    // answered with FAILED.
    EXPECT_EQ(idle.read_to_end(), "");
    EXPECT_FALSE(test::LoopbackClient(wait.port).connected());
}

// A stop, asked for before the wait or while it serves a connection, ends it long before
// its deadline, as the deadline would: the open connection is dropped, the listener closed.
TEST(RedirectWait, AStopEndsTheWaitAndClosesTheListener) {
    for (const bool before : {true, false}) {
        std::stop_source stop;
        // The token is already stopped when the wait's thread starts, so this round covers a stop
        // that no later event would announce.
        if (before) stop.request_stop();
        Wait wait = start_wait({}, [](const RedirectQuery&) { return true; }, stop.get_token());
        // Filled only in the round that stops a running wait; after an early stop the listener may
        // be gone before a client could connect.
        std::optional<test::LoopbackClient> idle;
        if (!before) {
            idle.emplace(wait.port);
            ASSERT_TRUE(idle->connected());
            // The answer shows that the wait is running before the stop is requested; otherwise
            // this round could turn into the other one.
            EXPECT_EQ(test::loopback_request(wait.port, with_headers("GET / HTTP/1.1")), FAILED);  // still serving
            stop.request_stop();
        }
        auto query = wait.get();
        ASSERT_FALSE(query.has_value()) << before;
        // A key different from the deadline's "error.signin_timeout", so a wait that merely ran
        // out of time would fail here.
        EXPECT_EQ(query.error(), SignInError(SignInKey{"error.signin_cancelled"})) << before;
        if (idle) {
            EXPECT_EQ(idle->read_to_end(), "");
        }
        EXPECT_FALSE(test::LoopbackClient(wait.port).connected()) << before;
    }
}

}  // namespace
}  // namespace qf
