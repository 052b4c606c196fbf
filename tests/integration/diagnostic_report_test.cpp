// Diagnostic reports against the service double: signed in, signed out, a refused session
// sent again without it, and failures with their log lines.
#include "account/report.hpp"

#include <gtest/gtest.h>

#include "account/quota.hpp"
#include "account/session_store.hpp"
#include "base/build_config.hpp"
#include "platform/fake/registry.hpp"
#include "platform/fake/startup_task.hpp"
#include "state/i18n.hpp"
#include "state/windows.hpp"
#include "support/double_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using test::DoubleJson;

// Scripted replies and request counts share this path, so both refer to the same endpoint.
constexpr const char* REPORTS = "/api/v1/diagnostic-reports";

// Tests call send() and then look at three places: the requests the service double recorded, the
// captured log, and the fakes for the keyring, the windows and the account effects. A test is
// signed out unless it calls sign_in_as.
class Reports : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d.started);
        // The quota state lives outside the fixture, so it is reset before and after a test to
        // keep one test's account from reaching the next.
        reset_quota_module_for_test();
    }
    void TearDown() override { reset_quota_module_for_test(); }

    // Puts a session issued by the double straight into the keyring, without the sign-in flow, so
    // no sign-in request is recorded and no account effect runs.
    Session sign_in_as(const std::string& email) {
        const test::IssuedSession issued = d.service.issue_session(email);
        // The fields are set by position: token, client id, expiry, address, user id. Reordering
        // the members of Session would mix up the strings here without a compile error.
        Session session{issued.session_token, issued.client_id, issued.expires_at, issued.email, issued.user_id};
        EXPECT_TRUE(store_session(d.fake.credentials, session).has_value());
        return session;
    }
    Result<std::string, std::string> send(std::string_view note = "") {
        return send_diagnostic_report(*d.app, autostart, note);
    }
    // Both headers have to be absent; a request that still names the client does not count as
    // anonymous.
    static bool anonymous(const test::RecordedRequest& r) {
        return !r.header("Authorization") && !r.header("X-Client-ID");
    }

    // Members are built in this order and destroyed in reverse. The app data folder is thus in
    // place before the app starts and outlives it, and the registry and startup task fakes exist
    // before autostart is built from them.
    test::ScopedAppData appdata;
    test::DoubleApp d;
    FakeRegistry registry;
    FakeStartupTaskApi startup_tasks;
    AutostartServices autostart{InstallKind::Plain, registry, startup_tasks};
};

TEST_F(Reports, SignedOutTheReportCarriesNoSessionAndItsCodeComesBack) {
    test::LogCapture log;
    // Spaces, a newline and a tab surround the note; the report must carry it trimmed while the
    // spaces between its words stay.
    auto code = send(" \n it stopped typing \t");
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_TRUE(code->starts_with("QF-")) << *code;
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"diagnostic report: sending", "diagnostic report: sent as " + *code}));

    auto sent = d.service.requests_to(REPORTS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(anonymous(sent[0]));
    // The raw text is compared because the parsed form would not show whitespace or the order in
    // which the keys were written.
    EXPECT_TRUE(sent[0].body.starts_with(std::string(R"({"app_version":"1.0.4","build":")") + build::BUILD_ID +
                                         R"(","environment":{"accessibility_trusted":true,"app_version":"1.0.4",)"))
        << sent[0].body.substr(0, 200);
    const DoubleJson report = sent[0].json();
    EXPECT_EQ(report["note"], "it stopped typing");
    EXPECT_EQ(report["platform"], "windows");
    EXPECT_EQ(report["environment"]["signed_in"], false);
    EXPECT_EQ(report["environment"]["hotkey_route"], "native");
    // The excerpt is the log itself, up to the line this report began with.
    EXPECT_NE(report["log"].get<std::string>().find(" diagnostic report: sending\n"), std::string::npos);
}

TEST_F(Reports, SignedInTheReportCarriesTheSessionsHeaders) {
    const Session ann = sign_in_as("ann@example.com");
    // The call relies on the default empty note, which must arrive as an empty string and not be
    // left out.
    ASSERT_TRUE(send().has_value());
    auto sent = d.service.requests_to(REPORTS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + ann.session_token);
    EXPECT_EQ(sent[0].header("X-Client-ID"), ann.client_id);
    EXPECT_EQ(sent[0].json()["environment"]["signed_in"], true);
    EXPECT_EQ(sent[0].json()["note"], "");
    // One read of the keyring serves the environment and the headers: a keyring that does not
    // answer holds the report up once.
    EXPECT_EQ(d.fake.credentials.reads(), 1);
}

TEST_F(Reports, ARefusedSessionIsLeftAloneAndTheReportGoesOnceMoreWithoutIt) {
    const Session ann = sign_in_as("ann@example.com");
    // The session is revoked at the service while the keyring still holds it, so the first request
    // goes out with its headers and is refused.
    d.service.revoke(ann.session_token);
    test::LogCapture log;
    auto code = send("note");
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"diagnostic report: sending",
                                                     "diagnostic report: session refused, sending without it",
                                                     "diagnostic report: sent as " + *code}));
    auto sent = d.service.requests_to(REPORTS);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + ann.session_token);
    EXPECT_TRUE(anonymous(sent[1]));
    // As the body is repeated unchanged, the second request still describes a signed-in
    // environment although it carries no session headers.
    EXPECT_EQ(sent[1].body, sent[0].body);  // the same report
    // A refused report must not sign the user out: the stored session is unchanged, no account
    // effect runs and no sign-in window opens.
    EXPECT_EQ(load_session(d.fake.credentials), ann);
    EXPECT_TRUE(d.fake.account_effects.calls().empty());
    EXPECT_FALSE(d.fake.windows.window_exists(SIGNIN_LABEL));
}

TEST_F(Reports, ASecondRefusalIsReportedAndNotTriedAgain) {
    sign_in_as("ann@example.com");
    test::Reply refused = test::Reply::error(1040102, "session not accepted");
    // Three refusals cover the whole test: two for the signed-in report, with and without its
    // session, and one for the signed-out report below.
    refused.times = 3;
    d.service.script("POST", REPORTS, refused);
    test::LogCapture log;
    EXPECT_EQ(send().error(), t("error.reauthenticate"));
    EXPECT_EQ(d.service.requests_to(REPORTS).size(), 2u);
    // The log keeps the service's code and text, while the caller gets the translated message.
    EXPECT_EQ(log.lines().back(), "diagnostic report failed: code 1040102 http 401 session not accepted");
    EXPECT_TRUE(load_session(d.fake.credentials).has_value());

    // Signed out, a refusal has no session to leave out: one request.
    ASSERT_TRUE(remove_session_locked(d.fake.credentials).has_value());
    EXPECT_EQ(send().error(), t("error.reauthenticate"));
    // The count runs on from the two requests above, so 3 means that the signed-out report was
    // sent once.
    EXPECT_EQ(d.service.requests_to(REPORTS).size(), 3u);
}

TEST_F(Reports, FailuresAndOddReceipts) {
    struct Case {
        const char* name;
        test::Reply reply;
        Result<std::string, std::string> outcome;
        // Failure lines end in transport or parser text that may vary, so only their start is
        // fixed.
        std::string last_line_start;
    };
    // An empty code is still a receipt and counts as success, and a field the program does not
    // know is ignored.
    test::Reply empty_code;
    empty_code.code = 0;
    empty_code.data = DoubleJson{{"report_code", ""}, {"extra", 1}};
    const Case cases[] = {
        {"empty report code", empty_code, std::string(), "diagnostic report: sent as "},
        {"no reply", test::Reply::with_fault(test::Fault::CutBeforeReply), fail(t("error.network")),
         "diagnostic report failed: code 0 http 0 diagnostic report request: "},
        {"no receipt", test::Reply::raw(R"({"code":0,"data":{}})"), fail(t("error.generic")),
         "diagnostic report failed: code 0 http 200 diagnostic report response: "},
        {"busy", test::Reply::error(1050301, "busy"), fail(t("error.retry_later")),
         "diagnostic report failed: code 1050301 http 503 busy"},
    };
    for (const auto& c : cases) {
        d.service.script("POST", REPORTS, c.reply);
        // Made anew for each case, so the last line belongs to this case's report.
        test::LogCapture log;
        EXPECT_EQ(send(), c.outcome) << c.name;
        // Calling back() on an empty vector is undefined, so the test stops here if nothing was
        // logged.
        ASSERT_FALSE(log.lines().empty());
        EXPECT_TRUE(log.lines().back().starts_with(c.last_line_start)) << c.name << ": " << log.lines().back();
        if (c.outcome) {
            // The one successful case has an empty code, so its line ends right after "sent as "
            // and the start has to be the whole line.
            EXPECT_EQ(log.lines().back(), c.last_line_start) << c.name;
        }
    }
}

}  // namespace
}  // namespace qf
