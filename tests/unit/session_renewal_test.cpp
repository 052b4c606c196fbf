/*
 * Checks the renewal of a stored session: when the schedule asks for a check, and what one check
 * does. The schedule runs on a fake clock moved by a fake sleep, so hours pass without waiting. A
 * check goes through maybe_renew_session, which may put it off or start the request in the
 * background, while renew_session_task does the request and handles the reply in the calling
 * thread. After a reply the stored token decides: a changed or missing one means that the user
 * signed in or out meanwhile, and the reply is dropped.
 */
#include "account/session_renewal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account/api.hpp"
#include "account/quota.hpp"
#include "platform/fake/clock.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t SECOND = 10'000'000;  // in FILETIME units
constexpr std::int64_t START = FILETIME_UNIX_EPOCH + 1'700'000'000 * SECOND;

// Runs the schedule on a fake clock whose every sleep lasts the step, unless `at_sleep`
// moves the clock itself; gives the number of sleeps before each check.
std::vector<int> checks_over(int sleeps, const std::function<void(int sleep, FakeWallClock&)>& at_sleep = {}) {
    FakeWallClock clock(START);
    std::stop_source stop;
    int slept = 0;
    std::vector<int> checks;
    SessionRenewalConfig config;
    config.clock = &clock;
    config.sleep = [&](std::chrono::seconds step, std::stop_token) {
        ++slept;
        // The normal step is added before at_sleep runs, so a hook that reads the clock sees this
        // step already counted and can then shift or replace the time.
        clock.set(clock.now_filetime() + step.count() * SECOND);
        if (at_sleep) at_sleep(slept, clock);
        // This is what ends the schedule, which otherwise keeps sleeping and checking.
        if (slept == sleeps) stop.request_stop();
    };
    run_renewal_schedule(config, stop.get_token(), [&] { checks.push_back(slept); });
    return checks;
}

TEST(RenewalSchedule, ChecksAtOnceAndThenAtTheFirstStepSixHoursLater) {
    // A step is 600 seconds, so 36 sleeps make the 21,600 seconds of six hours. The 0 is the check
    // made before the first sleep.
    EXPECT_EQ(checks_over(80), (std::vector<int>{0, 36, 72}));
}

TEST(RenewalSchedule, AClockSetBackBeforeTheLastCheckChecksAtTheNextStep) {
    // Set back at sleep 3 to before the check at 0: checked at that step, and the next check
    // comes six hours after it (sleep 39). Set back at sleep 45 by less than the time since
    // that check: no check, and the period is counted on the clock as it now reads.
    auto checks = checks_over(80, [](int sleep, FakeWallClock& clock) {
        if (sleep == 3) clock.set(START - 100 * SECOND);
        // The last check was at sleep 39. At sleep 45 the clock shows 6 x 600 = 3600 seconds since
        // then, and setting it back by 1200 leaves 2400. The remaining 19,200 seconds take 32 more
        // steps, which gives the check at 77.
        if (sleep == 45) clock.set(clock.now_filetime() - 1200 * SECOND);
    });
    EXPECT_EQ(checks, (std::vector<int>{0, 3, 39, 77}));
}

TEST(RenewalSchedule, ATimeJumpForwardChecksAtTheNextStep) {
    auto checks = checks_over(10, [](int sleep, FakeWallClock& clock) {
        // Seven hours are more than the period, so this very step checks. One check covers the
        // whole gap, and the period starts again from there.
        if (sleep == 2) clock.set(clock.now_filetime() + 7 * 3600 * SECOND);  // the computer slept
    });
    EXPECT_EQ(checks, (std::vector<int>{0, 2}));
}

class Renewal : public ::testing::Test {
protected:
    void SetUp() override { reset_quota_module_for_test(); }
    void TearDown() override { reset_quota_module_for_test(); }

    // Static, so that the capture-free lambdas in the tests can call it without the fixture.
    static Session session_of(std::string token, std::string email = "a@example.com", std::string user = "u1") {
        return Session{std::move(token), "cid", 4102444800, std::move(email), std::move(user)};
    }
    // The renewal reply with this session.
    void reply_with(const Json& session, std::uint16_t status = 200) {
        // The session and status are captured by value because the handler stays installed after
        // this function returns and may run on another thread.
        fake.http.respond_with([session, status](const HttpRequest&) -> Result<HttpResponse, HttpError> {
            return HttpResponse{status, {}, dump_compact(Json{{"code", 0}, {"data", {{"session", session}}}})};
        });
    }
    void refuse_with(std::int32_t code, std::uint16_t status) {
        fake.http.respond_with([code, status](const HttpRequest&) -> Result<HttpResponse, HttpError> {
            return HttpResponse{status, {}, dump_compact(Json{{"code", code}, {"message", "no"}})};
        });
    }
    // Email and user default to empty, which is how a reply without them looks to the renewal.
    static Json session_json(const std::string& token, std::int64_t expires_at, const std::string& email = "",
                             const std::string& user = "") {
        return {{"session_token", token}, {"client_id", "cid"}, {"expires_at", expires_at}, {"email", email},
                {"user_id", user}};
    }

    // Declared before the app, so it is set up first and taken down last, after the app is gone.
    test::ScopedAppData appdata;
    test::FakeApp fake;
};

TEST_F(Renewal, ARoundInFlightDefersTheCheck) {
    ASSERT_TRUE(store_session(fake.credentials, session_of("old")).has_value());
    fake.account_effects.in_flight = true;
    test::LogCapture log;
    maybe_renew_session(fake.app);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"session renewal deferred: a round is in flight"});
    EXPECT_TRUE(fake.http.sent().empty());
}

TEST_F(Renewal, AnExpiredSessionSendsAndLogsNothing) {
    // An expiry of 1 is one second after the Unix epoch, long past. Such a session is passed over
    // in silence, unlike a deferred check, which logs a line.
    ASSERT_TRUE(store_session(fake.credentials, Session{"old", "cid", 1, "", "u1"}).has_value());
    test::LogCapture log;
    maybe_renew_session(fake.app);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fake.http.sent().empty());
}

TEST_F(Renewal, ACheckStartsTheRequestWithTheSessionsHeaders) {
    ASSERT_TRUE(store_session(fake.credentials, session_of("old")).has_value());
    reply_with(session_json("new", 4102444900));
    test::LogCapture log;
    maybe_renew_session(fake.app);
    // The request runs in the background, so the log line is awaited before the sent requests are
    // read.
    ASSERT_TRUE(log.wait_for("session renewed; now valid until 4102444900"));
    const auto sent = fake.http.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.method, HttpMethod::Post);
    EXPECT_EQ(sent[0].request.url, "https://service.test/api/v1/auth/refresh");
    EXPECT_EQ(sent[0].request.json_body, "{}");
    EXPECT_EQ(sent[0].request.headers,
              (std::vector<HttpHeader>{{"Authorization", "Bearer old"}, {"X-Client-ID", "cid"}}));
    EXPECT_EQ(sent[0].time_limit, 180'000ms);
}

TEST_F(Renewal, TheNewSessionKeepsTheOldEmailAndUserWhenItHasNone) {
    ASSERT_TRUE(store_session(fake.credentials, session_of("old")).has_value());
    reply_with(session_json("new", 4102444900));
    renew_session_task(fake.app, session_of("old"));
    EXPECT_EQ(load_session(fake.credentials), (Session{"new", "cid", 4102444900, "a@example.com", "u1"}));

    // The second reply brings its own email and user, and these replace the stored ones: the old
    // values fill gaps and do not win over new ones.
    reply_with(session_json("newer", 4102445000, "b@example.com", "u2"));
    renew_session_task(fake.app, *load_session(fake.credentials));
    EXPECT_EQ(load_session(fake.credentials), (Session{"newer", "cid", 4102445000, "b@example.com", "u2"}));
}

TEST_F(Renewal, TheSameTokenStoresAndLogsNothingWhateverItsExpiry) {
    ASSERT_TRUE(store_session(fake.credentials, session_of("old")).has_value());
    // Counted after the setup's own write, so the comparison shows whether the renewal wrote
    // anything, even the same values again.
    const int writes = fake.credentials.writes();
    reply_with(session_json("old", 4199999999));
    test::LogCapture log;
    renew_session_task(fake.app, session_of("old"));
    EXPECT_EQ(fake.credentials.writes(), writes);
    // The reply's later expiry, 4199999999, is ignored together with the rest, because an
    // unchanged token means that there is nothing new to store.
    EXPECT_EQ(load_session(fake.credentials)->expires_at, 4102444800);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Renewal, AReplyAfterASignInOrSignOutIsDropped) {
    struct Case {
        const char* name;
        std::function<void(CredentialStore&)> meanwhile;
        std::optional<std::string> token_after;
    };
    const Case cases[] = {
        {"signed in as another account",
         [](CredentialStore& s) { ASSERT_TRUE(store_session(s, session_of("other", "b@example.com", "u2")).has_value()); },
         "other"},
        {"signed out", [](CredentialStore& s) { delete_session_locked(s); }, std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store_session(fake.credentials, session_of("old")).has_value());
        fake.http.respond_with([&](const HttpRequest&) -> Result<HttpResponse, HttpError> {
            // Changing the store inside the handler puts the change between the request and its
            // reply. The reply itself is a good one, so just the comparison with the stored token
            // can reject it.
            c.meanwhile(fake.credentials);  // while the request is out
            return HttpResponse{200, {}, dump_compact(Json{{"code", 0}, {"data", {{"session", session_json("new", 4102444900)}}}})};
        });
        test::LogCapture log;
        renew_session_task(fake.app, session_of("old"));
        auto stored = load_session(fake.credentials);
        EXPECT_EQ(stored ? std::optional(stored->session_token) : std::nullopt, c.token_after) << c.name;
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
}

TEST_F(Renewal, FailuresAreLoggedAndWaitForTheNextCheck) {
    ASSERT_TRUE(store_session(fake.credentials, session_of("old")).has_value());
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string line;
    };
    // Code and status are logged as far as they are known. Without a connection both are 0, and
    // the HTML page gives no code but keeps its status of 502. When the keyring refuses the write,
    // both are 0 although the service answered 200, so that line does not point to the service.
    const Case cases[] = {
        {"no connection", [&] { fake.http.respond_with({}); }, "session renewal failed, will retry: code 0 status 0"},
        {"service error", [&] { refuse_with(1050301, 503); }, "session renewal failed, will retry: code 1050301 status 503"},
        {"unreadable reply",
         [&] {
             fake.http.respond_with([](const HttpRequest&) -> Result<HttpResponse, HttpError> {
                 return HttpResponse{502, {}, "<html>"};
             });
         },
         "session renewal failed, will retry: code 0 status 502"},
        {"keyring refuses",
         [&] {
             reply_with(session_json("new", 4102444900));
             fake.credentials.fail_writes("locked");
         },
         "session renewal failed, will retry: code 0 status 0"},
    };
    for (const auto& c : cases) {
        // The script only prepares the fakes. No case replaces the stored "old" session, so each
        // one starts from the same state.
        c.script();
        test::LogCapture log;
        renew_session_task(fake.app, session_of("old"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
        // Writes are allowed again before the next case, as the refusal would otherwise stay in
        // force.
        fake.credentials.fail_writes(std::nullopt);
        EXPECT_EQ(load_session(fake.credentials)->session_token, "old") << c.name;
        EXPECT_TRUE(fake.account_effects.calls().empty()) << c.name;
    }
}

TEST_F(Renewal, ARefusedSessionEndsAndOpensTheSignInWindowOnlyWhileStillStored) {
    ASSERT_TRUE(store_session(fake.credentials, session_of("old")).has_value());
    // This refusal ends the session, unlike the service error 1050301 with status 503 above, which
    // keeps it for a later try.
    refuse_with(1040102, 401);
    test::LogCapture log;
    renew_session_task(fake.app, session_of("old"));
    EXPECT_FALSE(load_session(fake.credentials).has_value());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"session renewal: session ended (code 1040102)"});
    EXPECT_EQ(fake.account_effects.calls(), (std::vector<std::string>{"tray account rows", "phase not-signed-in"}));
    EXPECT_TRUE(fake.windows.window_exists("signin"));

    // Already signed in again: nothing happens.
    ASSERT_TRUE(fake.windows.close("signin").has_value());
    fake.account_effects.clear();
    ASSERT_TRUE(store_session(fake.credentials, session_of("fresh")).has_value());
    test::LogCapture quiet;
    // The handler still refuses, but the refusal concerns "old" while "fresh" is stored. The
    // session stays and no sign-in window opens over an account that is already signed in.
    renew_session_task(fake.app, session_of("old"));
    EXPECT_EQ(load_session(fake.credentials)->session_token, "fresh");
    EXPECT_TRUE(quiet.lines().empty());
    EXPECT_TRUE(fake.account_effects.calls().empty());
    EXPECT_FALSE(fake.windows.window_exists("signin"));
}

TEST_F(Renewal, TheThreadChecksAtStart) {
    ASSERT_TRUE(store_session(fake.credentials, session_of("old")).has_value());
    reply_with(session_json("new", 4102444900));
    test::LogCapture log;
    std::stop_source stop;
    SessionRenewalConfig config;
    // This sleep returns only once a stop is requested, so the renewal seen below must come from
    // the check made before the first sleep.
    config.sleep = [](std::chrono::seconds, std::stop_token stop_token) {
        while (!stop_token.stop_requested()) std::this_thread::sleep_for(1ms);
    };
    // The lambda ignores the thread's own stop token and passes on the one from `stop`. The
    // thread's destructor requests its own stop and then joins, which would not wake the sleep.
    std::jthread thread([&](std::stop_token) { session_renewal_thread(fake.app, config, stop.get_token()); });
    // EXPECT and not ASSERT: leaving the test here would skip the stop request below, and the join
    // would then wait forever.
    EXPECT_TRUE(log.wait_for("session renewed; now valid until 4102444900"));
    stop.request_stop();
}

}  // namespace
}  // namespace qf
