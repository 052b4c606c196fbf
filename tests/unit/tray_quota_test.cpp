/*
 * Checks what a refresh of the tray's credits row writes and when its reply is dropped. The
 * fixture tests script the fake HTTP client, call update_tray_quota with a session, then read the
 * row, the stored session and the process-wide quota state. A change made inside the response
 * handler falls between request and reply, which is how sign-outs, account switches and renewals
 * are placed in mid-refresh. Refreshes that overlap need HeldRefresh, which parks the first one on
 * its own thread.
 */
#include "surface/tray_quota.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "account/stats.hpp"
#include "state/history_owner.hpp"
#include "state/i18n.hpp"
#include "state/windows.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "surface/tray.hpp"

namespace qf {
namespace {

using Strings = std::vector<std::string>;

constexpr std::int64_t FAR_FUTURE = 4102444800;  // 2100

// The user id is pasted in as it is, so it must need no JSON escaping. The restore time, recording
// limit and upload flags are fixed, and expect_stats_of_12_of_50_written depends on them.
std::string stats_body(std::int64_t remaining, std::int64_t total, const char* user = "u-7") {
    return std::string(R"({"code":0,"message":"ok","data":{"user_id":")") + user +
           R"(","credits_remaining":)" + std::to_string(remaining) +
           R"(,"credits_unlimited":false,"credits_total":)" + std::to_string(total) +
           R"(,"credits_restore_at":"2025-03-01T00:00:00Z","max_input_seconds":300,)"
           R"("upload_audio_format":"ogg_opus","upload_streaming":true}})";
}
const char* REFUSED_SESSION = R"({"code":1040102,"message":"session gone"})";

Result<HttpResponse, HttpError> answer(std::uint16_t status, std::string body) {
    return HttpResponse{status, {}, std::move(body)};
}

// Starts a test with the menu built and session "tok" of account u-7 stored, so session() without
// arguments matches the stored one until the test changes it.
class TrayQuota : public ::testing::Test {
protected:
    TrayQuota() {
        // The tray and quota state outlives a test; values left by an earlier one would make
        // nothing_written() fail.
        forget_tray_for_test();
        reset_quota_module_for_test();
        set_ui_locale("en");
        // Starts as a failure, so the check below also catches a build that never ran.
        Status built = fail("not run");
        fake.on_main([&] { built = build_tray_menu(fake.app); });
        EXPECT_TRUE(built.has_value()) << built.error();
        sign_in("tok", "u-7");
    }
    ~TrayQuota() override {
        forget_tray_for_test();
        reset_quota_module_for_test();
    }

    void sign_in(const std::string& token, const std::string& user) {
        EXPECT_TRUE(store_session(fake.credentials, session(token, user)).has_value());
    }
    static Session session(const std::string& token = "tok", const std::string& user = "u-7") {
        return Session{token, "cid", FAR_FUTURE, "a@example.com", user};
    }
    std::string quota_row() {
        // Kept in a named variable because the loop walks a reference into it; a temporary could
        // be gone before the first row is read.
        const Json described = fake.tray.describe();
        for (const Json& row : described["icons"][0]["menu"]) {
            if (row["id"] == "quota") return row["text"].get<std::string>();
        }
        return "<no row>";
    }
    // Compares with the state after a reset, so it tells nothing once a reply has been accepted in
    // the same test. The row is left out because an ordinary failure does change it, to the dash.
    [[nodiscard]] bool nothing_written() {
        return !UPLOAD_OGG_OPUS.load() && !UPLOAD_STREAMING.load() && !server_recording_limit() &&
               QUOTA_STATE.copy() == QuotaState{} && !read_history_owner();
    }
    // What stats_body(12, 50) writes: the row and everything the stats keep for the rounds.
    void expect_stats_of_12_of_50_written() {
        EXPECT_EQ(quota_row(), "Credits  12 / 50");
        // 1740787200 is the body's credits_restore_at, 2025-03-01T00:00:00Z, in Unix seconds.
        EXPECT_EQ(QUOTA_STATE.copy(), (QuotaState{ResetAt{1740787200}, false}));
        // The body says 300 seconds but 120 is kept, so the server's figure is not taken over as
        // it stands.
        EXPECT_EQ(server_recording_limit(), 120u);
        EXPECT_TRUE(UPLOAD_OGG_OPUS.load());
        EXPECT_TRUE(UPLOAD_STREAMING.load());
    }
    std::optional<std::string> stored_token() {
        auto stored = load_session(fake.credentials);
        if (!stored) return std::nullopt;
        return stored->session_token;
    }

    // A refresh on a thread of its own whose stats reply (12 / 50) waits until finish();
    // every later request is answered with `later`. Made once that request has arrived.
    class HeldRefresh {
    public:
        // The handler is installed before the thread starts and keeps `this`, so no request may go
        // out once the helper is gone.
        HeldRefresh(TrayQuota& fixture, Result<HttpResponse, HttpError> later) {
            fixture.fake.http.respond_with([this, released = m_release.get_future().share(),
                                         later](const HttpRequest&) -> Result<HttpResponse, HttpError> {
                // fetch_add returns the count before this request: 0 for the held one, 1 or more
                // for those answered with `later`.
                if (m_requests.fetch_add(1) != 0) return later;
                m_waiting = true;
                released.wait();
                return answer(200, stats_body(12, 50));
            });
            m_thread = std::thread([&fixture] { update_tray_quota(fixture.fake.app, session()); });
            // Without this wait the test's own refresh could arrive first and be the one held,
            // blocking the test thread for good.
            EXPECT_TRUE(test::eventually([this] { return m_waiting.load(); }, "the first request"));
        }
        // A failed ASSERT leaves the test before finish(), and destroying a thread that is still
        // joinable would end the whole program.
        ~HeldRefresh() {
            if (m_thread.joinable()) finish();
        }
        // May be called once, since a second set_value throws. After the join the held refresh has
        // written all it will, so later checks cannot race with it.
        void finish() {
            m_release.set_value();
            m_thread.join();
        }

    private:
        std::promise<void> m_release;
        std::atomic<int> m_requests{0};
        std::atomic<bool> m_waiting{false};
        std::thread m_thread;
    };

    test::ScopedAppData appdata;
    test::FakeApp fake;
};

TEST(TrayQuotaText, UnlimitedOrRemainingOfTotal) {
    set_ui_locale("en");
    struct Case {
        Quota quota;
        const char* text;
    };
    Quota unlimited;
    // The numbers are set as well, to prove that the flag wins over 3 / 50.
    unlimited.credits_unlimited = true;
    unlimited.credits_remaining = 3;
    unlimited.credits_total = 50;
    Quota some;
    some.credits_remaining = 12;
    some.credits_total = 50;
    Quota overdrawn;
    // A negative balance is shown as it is, not raised to 0.
    overdrawn.credits_remaining = -4;
    overdrawn.credits_total = 50;
    const Case cases[] = {
        {unlimited, "Credits  Unlimited"}, {some, "Credits  12 / 50"}, {overdrawn, "Credits  -4 / 50"}};
    for (const auto& c : cases) EXPECT_EQ(tray_quota_text(c.quota), c.text);
}

TEST_F(TrayQuota, AReplyWritesTheRowAndEverythingTheStatsKeep) {
    fake.http.respond_with([](const HttpRequest&) { return answer(200, stats_body(12, 50)); });
    update_tray_quota(fake.app, session());
    expect_stats_of_12_of_50_written();
    EXPECT_EQ(read_history_owner(), history_owner_marker("u-7"));

    // Unlimited: never exhausted, whatever the remaining credits say.
    fake.http.respond_with([](const HttpRequest&) {
        return answer(200, R"({"code":0,"data":{"user_id":"u-7","credits_remaining":0,"credits_unlimited":true}})");
    });
    update_tray_quota(fake.app, session());
    EXPECT_EQ(quota_row(), "Credits  Unlimited");
    EXPECT_FALSE(QUOTA_STATE.copy().exhausted);
}

TEST_F(TrayQuota, AFailureShowsUnknownCreditsAndKeepsTheRest) {
    test::LogCapture log;
    fake.http.respond_with([](const HttpRequest&) -> Result<HttpResponse, HttpError> {
        return fail(HttpError{HttpErrorKind::Timeout, "timed out"});
    });
    update_tray_quota(fake.app, session());
    EXPECT_EQ(quota_row(), "Credits  —");
    EXPECT_TRUE(nothing_written());
    fake.http.respond_with([](const HttpRequest&) { return answer(502, "<html>bad gateway</html>"); });
    update_tray_quota(fake.app, session());
    EXPECT_EQ(quota_row(), "Credits  —");
    EXPECT_TRUE(nothing_written());
    // These failures are not logged and leave the user signed in, unlike the 401 refusal further
    // down.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(stored_token(), "tok");
}

// The reply of a refresh arrives after its session is gone: nothing of it is written, the
// row included, whether the reply is stats or a failure.
TEST_F(TrayQuota, AStaleRefreshWritesNothing) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
    };
    const Case cases[] = {
        {"signed out",
         [this] {
             delete_session_locked(fake.credentials);
             refresh_tray_account_rows(fake.app);
         }},
        {"another account signed in", [this] { sign_in("other", "u-8"); }},
    };
    for (const bool reply_ok : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (reply_ok ? ", stats" : ", failure"));
            reset_quota_module_for_test();
            // The previous case removed or replaced the session, so each of the four rounds stores
            // it again.
            sign_in("tok", "u-7");
            // Neither reply could produce this text (they would give 12 / 50 or the dash), so an
            // unwanted write shows.
            set_tray_quota_text(fake.app, "Credits  1 / 2");
            // Signing out rewrites the row through refresh_tray_account_rows, and the late reply
            // must leave that text alone too.
            const std::string before = c.name == std::string("signed out") ? "Not signed in" : "Credits  1 / 2";
            fake.http.respond_with([&](const HttpRequest&) {
                c.meanwhile();
                return reply_ok ? answer(200, stats_body(12, 50)) : answer(502, "bad gateway");
            });
            update_tray_quota(fake.app, session());
            EXPECT_EQ(quota_row(), before);
            EXPECT_TRUE(nothing_written());
        }
    }
}

// A renewal stores a new token for the same account while the refresh is out: its reply,
// stats or a failure, is written as if nothing had changed.
TEST_F(TrayQuota, ARefreshOutDuringARenewalWritesItsReply) {
    fake.http.respond_with([this](const HttpRequest&) {
        // Only the token changes, not the user id, so the reply still counts. In the stale test
        // the user id changes and the reply is dropped.
        sign_in("tok-2", "u-7");
        return answer(200, stats_body(12, 50));
    });
    update_tray_quota(fake.app, session());
    expect_stats_of_12_of_50_written();

    fake.http.respond_with([this](const HttpRequest&) {
        sign_in("tok-3", "u-7");
        return answer(502, "bad gateway");
    });
    // Starts from the token the first handler stored, so that "tok-3" is again a renewal in
    // mid-request.
    update_tray_quota(fake.app, session("tok-2"));
    EXPECT_EQ(quota_row(), "Credits  —");
    EXPECT_EQ(stored_token(), "tok-3");
}

// Two refreshes at once: the one that started later decides, whichever reply comes last.
TEST_F(TrayQuota, AnOlderRefreshThatFinishesLastWritesNothing) {
    // The newer reply has 0 credits, no restore time and no upload flags, so it differs from the
    // held one in each value checked below.
    HeldRefresh older(*this, answer(200, R"({"code":0,"data":{"user_id":"u-7","credits_remaining":0,"credits_total":50}})"));
    update_tray_quota(fake.app, session());
    EXPECT_EQ(quota_row(), "Credits  0 / 50");
    older.finish();
    EXPECT_EQ(quota_row(), "Credits  0 / 50");
    // Without credits_restore_at the reset is ResetNotGiven, and 0 credits without the unlimited
    // flag count as exhausted.
    EXPECT_EQ(QUOTA_STATE.copy(), (QuotaState{ResetNotGiven{}, true}));
    EXPECT_FALSE(UPLOAD_OGG_OPUS.load());  // the newer reply's flags
}

TEST_F(TrayQuota, ARefusedSessionIsEndedAndTheSignInWindowOpens) {
    test::LogCapture log;
    fake.http.respond_with([](const HttpRequest&) { return answer(401, REFUSED_SESSION); });
    update_tray_quota(fake.app, session());
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_TRUE(log.contains("stats: session ended (code 1040102)"));
    EXPECT_TRUE(fake.windows.window(SIGNIN_LABEL).has_value());
    EXPECT_EQ(fake.account_effects.calls(), (Strings{"tray account rows", "phase not-signed-in"}));
    EXPECT_EQ(quota_row(), "Credits  …");  // the account rows show the signed-out text
    EXPECT_TRUE(nothing_written());
}

TEST_F(TrayQuota, ARefusalOfASessionNoLongerStoredEndsNothing) {
    test::LogCapture log;
    fake.http.respond_with([this](const HttpRequest&) {
        // The switch comes before the 401, so the refusal concerns "tok" while "other" is stored;
        // ending the session now would sign out the wrong account.
        sign_in("other", "u-8");
        return answer(401, REFUSED_SESSION);
    });
    update_tray_quota(fake.app, session());
    EXPECT_EQ(stored_token(), "other");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fake.windows.window(SIGNIN_LABEL).has_value());
    EXPECT_TRUE(fake.account_effects.calls().empty());
}

// A refresh is waiting for its reply when another one learns that the session has ended:
// the first one's stats, arriving afterwards, are dropped.
TEST_F(TrayQuota, AReplyAfterTheSessionWasRefusedWritesNothing) {
    HeldRefresh first(*this, answer(401, REFUSED_SESSION));
    update_tray_quota(fake.app, session());
    // Fatal, since the held reply only comes too late if the session is really gone. The helper's
    // destructor still releases and joins the thread on an early exit.
    ASSERT_EQ(stored_token(), std::nullopt);
    first.finish();
    EXPECT_EQ(quota_row(), "Credits  …");
    EXPECT_TRUE(nothing_written());
}

}  // namespace
}  // namespace qf
