/*
 * Checks how a stats reply becomes a quota and what it then changes. fetch_stats makes the HTTP
 * exchange, quota_command does so for the stored session and applies the reply, and apply_stats
 * writes the upload flags, the recording limit and the history owner, with QuotaState only when
 * asked. The flags and QuotaState outlive a single test, so the fixture resets the quota module
 * around each one. The fake HTTP answer is computed while the request is out, which lets a test
 * change the stored session between asking and applying.
 */
#include "account/stats.hpp"

#include <gtest/gtest.h>

#include "state/history_owner.hpp"
#include "state/i18n.hpp"
#include "platform/fake/credential_store.hpp"
#include "platform/fake/http.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// The user id matches the one sign_in stores. "unknown" stands for a member the client does not
// know: it must neither fail the parse nor show up in the command's answer.
const char* FULL_STATS = R"({"code":0,"message":"ok","data":{"user_id":"u-7","credits_remaining":12,
    "credits_unlimited":false,"credits_total":50,"credits_restore_at":"2025-03-01T00:00:00Z",
    "bonus_credits_remaining":3,"bonus_credits_next_expiry":null,"max_input_seconds":300,
    "upload_audio_format":"ogg_opus","upload_streaming":true,"unknown":1}})";

// Returning the Result type, not the bare response, lets the short responder lambdas do without a
// declared return type.
Result<HttpResponse, HttpError> answer(std::uint16_t status, std::string body) {
    return HttpResponse{status, {}, std::move(body)};
}

class Stats : public ::testing::Test {
protected:
    void SetUp() override { reset_quota_module_for_test(); }
    void TearDown() override { reset_quota_module_for_test(); }

    // An ASSERT that fails here leaves only this helper, and the test goes on without a session.
    void sign_in(const std::string& token) {
        ASSERT_TRUE(store_session(store, Session{token, "session-client", far, "a@example.com", "u-7"}).has_value());
    }
    // Looks for the reset values of everything a reply can write, so it proves something only when
    // the test started from a reset module and no history owner.
    [[nodiscard]] bool nothing_written() {
        return !UPLOAD_OGG_OPUS.load() && !UPLOAD_STREAMING.load() && !server_recording_limit() &&
               QUOTA_STATE.copy() == QuotaState{} && !read_history_owner();
    }

    test::ScopedAppData appdata;
    FakeCredentialStore store;
    FakeHttp http;
    Api api{http, "https://service.test"};
    // One hour ahead in Unix seconds, so a session stored with it stays valid for the whole test.
    const std::int64_t far = static_cast<std::int64_t>(unix_now_secs()) + 3600;
};

TEST_F(Stats, FetchSendsOneSignedInGetWithItsOwnLimit) {
    http.respond_with([](const HttpRequest&) { return answer(200, FULL_STATS); });
    // The session is passed in and the store is left empty: fetching does not depend on a stored
    // session.
    auto quota = fetch_stats(api, Session{"tok", "session-client", far, "", ""});
    ASSERT_TRUE(quota.has_value()) << quota.error().message;
    EXPECT_EQ(quota->credits_total, 50);
    auto sent = http.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.method, HttpMethod::Get);
    EXPECT_EQ(sent[0].request.url, "https://service.test/api/v1/user/stats");
    // Comparing the whole list also pins the order and rules out extra headers.
    EXPECT_EQ(sent[0].request.headers,
              (std::vector<HttpHeader>{{"Authorization", "Bearer tok"}, {"X-Client-ID", "session-client"}}));
    EXPECT_FALSE(sent[0].request.json_body.has_value());
    EXPECT_EQ(sent[0].time_limit, 20s);
}

TEST_F(Stats, FetchFailuresAreTransportWithoutAStatus) {
    http.fail_clients("out of handles");
    auto no_client = fetch_stats(api, Session{"tok", "c", far, "", ""});
    EXPECT_EQ(no_client.error(), transport_error("out of handles"));

    // Lets clients be built again; otherwise the next fetch would fail before it reached the
    // responder.
    http.fail_clients(std::nullopt);
    http.respond_with([](const HttpRequest&) -> Result<HttpResponse, HttpError> {
        return fail(HttpError{HttpErrorKind::Timeout, "Operation timed out after 20000 milliseconds"});
    });
    auto timed_out = fetch_stats(api, Session{"tok", "c", far, "", ""});
    // A failed send gets the "stats request: " prefix, while the failure to build a client above
    // is passed on as it came.
    EXPECT_EQ(timed_out.error(), transport_error("stats request: Operation timed out after 20000 milliseconds"));
    EXPECT_EQ(error_i18n_key(timed_out.error()), "error.network");
}

TEST_F(Stats, QuotaCommandAnswersTheNineMembersAndAppliesTheReply) {
    sign_in("tok");
    http.respond_with([](const HttpRequest&) { return answer(200, FULL_STATS); });
    auto reply = quota_command(store, api);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // The text comparison pins the order of the members and that a null expiry is written as null,
    // not left out.
    EXPECT_EQ(dump_compact(*reply),
              R"({"credits_remaining":12,"credits_unlimited":false,"credits_total":50,)"
              R"("credits_restore_at":"2025-03-01T00:00:00Z","bonus_credits_remaining":3,)"
              R"("bonus_credits_next_expiry":null,"max_input_seconds":300,"upload_audio_format":"ogg_opus",)"
              R"("upload_streaming":true})");
    EXPECT_EQ(read_history_owner(), history_owner_marker("u-7"));
    // The reply allows 300 seconds, yet 120 is what reads back: the server's number is not taken
    // over as sent.
    EXPECT_EQ(server_recording_limit(), 120u);
    EXPECT_TRUE(UPLOAD_OGG_OPUS.load());
    EXPECT_TRUE(UPLOAD_STREAMING.load());
    EXPECT_EQ(QUOTA_STATE.copy(), QuotaState{});  // the command leaves QuotaState alone
}

TEST_F(Stats, UploadFormatMatchesExactly) {
    sign_in("tok");
    for (const char* format : {"OGG_OPUS", "ogg_opus ", "wav", ""}) {
        // Starts from true in each pass, so the false below is a write by this reply and not a
        // leftover default.
        UPLOAD_OGG_OPUS.store(true);
        http.respond_with([&](const HttpRequest&) {
            // There is no user id in this reply and it still applies, because the account check
            // compares sessions, not the reply.
            return answer(200, std::string(R"({"code":0,"data":{"upload_audio_format":")") + format + "\"}}");
        });
        ASSERT_TRUE(quota_command(store, api).has_value());
        EXPECT_FALSE(UPLOAD_OGG_OPUS.load()) << format;
    }
}

TEST_F(Stats, QuotaCommandRejectsWithTheTranslatedKeyAndEndsNothing) {
    EXPECT_EQ(quota_command(store, api).error(), t("error.not_signed_in"));
    EXPECT_TRUE(http.sent().empty());

    // An expiry of -1 lies in the past: the session is stored but not valid, and is answered like
    // a missing one, without a request.
    ASSERT_TRUE(store_session(store, Session{"expired", "c", -1, "", ""}).has_value());
    EXPECT_EQ(quota_command(store, api).error(), t("error.not_signed_in"));
    EXPECT_TRUE(http.sent().empty());

    sign_in("tok");
    http.respond_with([](const HttpRequest&) { return answer(401, R"({"code":1040102,"message":"gone"})"); });
    EXPECT_EQ(quota_command(store, api).error(), t("error.reauthenticate"));
    EXPECT_TRUE(load_valid_session(store).has_value());  // the command never ends the session
    // The body is not JSON, and the status still decides the message instead of a parse error.
    http.respond_with([](const HttpRequest&) { return answer(502, "<html>bad gateway</html>"); });
    EXPECT_EQ(quota_command(store, api).error(), t("error.upstream"));
    EXPECT_TRUE(nothing_written());
}

// The reply of a request made with one session arrives after the stored session changed. A
// renewal keeps the account (the same user id): its reply applies. A sign-out, another
// account, or a renewal that cannot be told from another account (no user id) drops it.
TEST_F(Stats, AReplyAppliesOnlyWhileTheSameAccountIsStored) {
    struct Case {
        const char* name;
        const char* user;  // of the session the request was made with
        std::function<void(CredentialStore&)> meanwhile;
        bool applies;
    };
    // A local copy, because the lambdas below capture by value and a member could only be reached
    // through this.
    const std::int64_t future = far;
    auto storing = [future](std::string token, std::string user) {
        return [=](CredentialStore& s) {
            (void)store_session(s, Session{token, "session-client", future, "a@example.com", user});
        };
    };
    const Case cases[] = {
        {"renewed to a new token", "u-7", storing("tok-2", "u-7"), true},
        {"signed out", "u-7", [](CredentialStore& s) { delete_session_locked(s); }, false},
        {"another account signed in", "u-7", storing("other", "u-8"), false},
        {"renewed, without user ids", "", storing("tok-2", ""), false},
    };
    // Leaves QuotaState out, since the command and the tray differ on it; both loops' checks look
    // at it separately.
    auto applied = [] {
        return UPLOAD_OGG_OPUS.load() && UPLOAD_STREAMING.load() && server_recording_limit() == 120u &&
               read_history_owner() == history_owner_marker("u-7");
    };
    const auto quota = read_quota(Json::parse(FULL_STATS)["data"]);
    ASSERT_TRUE(quota.has_value());
    // The limit file and the history owner are removed as well as the module reset, so a row whose
    // reply applied leaves nothing that the next row could mistake for its own.
    auto signed_in_afresh = [&](const Session& session) {
        reset_quota_module_for_test();
        std::filesystem::remove(*server_limit_path());
        ASSERT_TRUE(forget_history_owner().has_value());
        ASSERT_TRUE(store_session(store, session).has_value());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Session asked_with{"tok", "session-client", far, "a@example.com", c.user};
        // Through the quota command, the request out while the session changes.
        signed_in_afresh(asked_with);
        // Runs after the command has read its session and before it applies the reply, which is
        // the gap the account check has to cover.
        http.respond_with([&](const HttpRequest&) {
            c.meanwhile(store);
            return answer(200, FULL_STATS);
        });
        // The command succeeds in every row: a dropped reply is still returned to the caller, only
        // its writes are left out.
        ASSERT_TRUE(quota_command(store, api).has_value());
        EXPECT_EQ(applied(), c.applies);
        if (!c.applies) {
            EXPECT_TRUE(nothing_written());
        }
        EXPECT_EQ(QUOTA_STATE.copy(), QuotaState{});  // the command never writes it

        // As the tray applies it, QuotaState included.
        signed_in_afresh(asked_with);
        c.meanwhile(store);
        EXPECT_EQ(apply_stats(store, asked_with, *quota, QuotaStateWrite::Update), c.applies);
        EXPECT_EQ(applied(), c.applies);
        // 1740787200 is 2025-03-01T00:00:00Z from the reply, and false means not exhausted, as 12
        // credits remain. In a dropped row the state must differ from this.
        EXPECT_EQ(QUOTA_STATE.copy() == (QuotaState{ResetAt{1740787200}, false}), c.applies);
    }
}

TEST_F(Stats, ApplyForTheTrayAlsoWritesQuotaState) {
    sign_in("tok");
    auto quota = read_quota(Json::parse(FULL_STATS)["data"]);
    // The email is empty here but not in the stored session, and the reply applies all the same:
    // the email takes no part in the account check.
    ASSERT_TRUE(apply_stats(store, Session{"tok", "session-client", far, "", "u-7"}, *quota, QuotaStateWrite::Update));
    EXPECT_EQ(QUOTA_STATE.copy(), (QuotaState{ResetAt{1740787200}, false}));

    Quota empty;  // every member missing: exhausted, no reset time, limit kept, flags off
    ASSERT_TRUE(apply_stats(store, Session{"tok", "session-client", far, "", "u-7"}, empty, QuotaStateWrite::Update));
    EXPECT_EQ(QUOTA_STATE.copy(), (QuotaState{ResetNotGiven{}, true}));
    // Still the limit from the first apply, so this part depends on that call. The flags below
    // were true after it and are now switched off.
    EXPECT_EQ(server_recording_limit(), 120u);
    EXPECT_FALSE(UPLOAD_OGG_OPUS.load());
    EXPECT_FALSE(UPLOAD_STREAMING.load());
}

}  // namespace
}  // namespace qf
