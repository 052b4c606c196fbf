// Sign-in with Apple through the browser, against the service double; the test plays the
// browser and follows the address the double's start reply gives.
#include "account/sign_in/apple_sign_in.hpp"

#include <gtest/gtest.h>

#include <future>

#include "account/session_store.hpp"
#include "state/i18n.hpp"
#include "state/windows.hpp"
#include "support/double_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::DoubleJson;

// Runs sign_in_with_apple from the start request to the stored session, or to the error text shown
// to the user. The sign-in call lasts until the browser's answer is in, so a test arms a browser
// first, with browse_to_the_end for the full path or come_back_with for a chosen answer. That
// browser reads the loopback port from the recorded start request and brings a ticket or an error
// to it; a ticket is then redeemed. Afterwards the tests compare the double's recorded requests,
// the credentials, the log lines and the opened addresses.
std::vector<std::string> keys_of(const DoubleJson& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

class AppleSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d.started);
        d.service.set_apple_account("abe@example.com");
        show_signin_window(*d.app);
        // Drops the effects recorded so far, so a test can compare the whole list with what the
        // sign-in alone caused.
        d.fake.account_effects.clear();
    }
    // However the attempt ended, no authorization address may still be pending.
    void TearDown() override { EXPECT_EQ(pending_auth_address(), std::nullopt); }

    // A browser that comes straight back with `target` instead of going to the provider.
    void come_back_with(const std::string& target) {
        // `target` is captured by copy: the browser runs after this function has returned, when a
        // caller's temporary string is gone.
        d.browse_with([this, target](const std::string&) {
            auto start = d.service.requests_to("/api/v1/auth/apple/web/start");
            if (start.empty()) return;
            // The last start request is the running attempt's. An earlier one in the same test
            // would name a port that is no longer the right one.
            auto back = test::parse_loopback_address(start.back().json()["return_target"].get<std::string>());
            if (back) (void)test::loopback_request(back->port, test::browser_request(back->port, target));
        });
    }
    static std::string page(AnswerPage which) { return loopback_page_response(current_ui_locale(), which); }

    // Declared before `d`, so it is built first and destroyed last: the app lives wholly inside
    // the scoped app data.
    test::ScopedAppData appdata;
    test::DoubleApp d;
};

TEST_F(AppleSignIn, TheTicketIsRedeemedWithTheAttemptsDeviceSecretAndSignsIn) {
    auto answer_page = std::make_shared<std::string>();
    d.browse_to_the_end(answer_page);
    test::LogCapture log;
    ASSERT_TRUE(sign_in_with_apple(*d.app).has_value());
    // Joined before the page is read, so the browser is done writing the shared string.
    d.join_browsers();
    EXPECT_EQ(*answer_page, page(AnswerPage::Handoff));

    auto starts = d.service.requests_to("/api/v1/auth/apple/web/start");
    ASSERT_EQ(starts.size(), 1u);
    const DoubleJson start = starts[0].json();
    // Comparing the whole key list catches an extra field as well as a missing one.
    EXPECT_EQ(keys_of(start), (std::vector<std::string>{"client_id", "device_secret", "platform", "return_target"}));
    EXPECT_TRUE(starts[0].body.starts_with("{\"client_id\":\"windows_")) << starts[0].body;
    EXPECT_EQ(start["platform"], "windows");
    const std::string secret = start["device_secret"];
    // 128 lower-case hex digits carry 64 bytes; an upper-case digit would fail the next check.
    EXPECT_EQ(secret.size(), 128u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto back = test::parse_loopback_address(start["return_target"].get<std::string>());
    ASSERT_TRUE(back.has_value());
    // Rebuilt from the port alone, so a path, a query or even a trailing slash would fail.
    EXPECT_EQ(start["return_target"], "http://127.0.0.1:" + std::to_string(back->port));

    auto redeems = d.service.requests_to("/api/v1/auth/apple/web/redeem");
    ASSERT_EQ(redeems.size(), 1u);
    EXPECT_EQ(keys_of(redeems[0].json()), (std::vector<std::string>{"device_secret", "ticket"}));
    // The secret sent at the start is sent again with the ticket, which ties the two requests to
    // one attempt.
    EXPECT_EQ(redeems[0].json()["device_secret"], secret);
    EXPECT_TRUE(redeems[0].json()["ticket"].get<std::string>().starts_with("t_"));

    auto session = load_session(d.fake.credentials);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->email, "abe@example.com");
    EXPECT_FALSE(d.fake.windows.window_exists("signin"));
    EXPECT_EQ(d.fake.account_effects.calls(),
              (std::vector<std::string>{"phase idle", "tray account rows", "tray quota " + session->user_id,
                                        "mic probe"}));
    EXPECT_TRUE(log.lines().empty());

    // The next attempt has a device secret of its own.
    d.browse_to_the_end();
    ASSERT_TRUE(sign_in_with_apple(*d.app).has_value());
    // The double keeps its whole request history: the first attempt is still at index 0 and the
    // new one is at index 1.
    starts = d.service.requests_to("/api/v1/auth/apple/web/start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[1].json()["device_secret"], secret);
}

TEST_F(AppleSignIn, ATicketIsBoundToTheDeviceSecretOfItsAttempt) {
    // The first attempt's ticket, brought back to a second attempt, is redeemed with the
    // second attempt's secret: the double refuses it.
    auto first_ticket = std::make_shared<std::promise<std::string>>();
    d.browse_with([&, first_ticket](const std::string& url) {
        auto ticket_address = test::parse_loopback_address(d.location_of(url));
        // Set before the loopback request, so the value is there once the sign-in has returned as
        // cancelled. A failed parse gives an empty string, which the ticket check below reports
        // instead of leaving get() waiting.
        first_ticket->set_value(ticket_address ? ticket_address->target : "");  // "/?ticket=..."
        auto back = test::parse_loopback_address(
            d.service.requests_to("/api/v1/auth/apple/web/start").back().json()["return_target"].get<std::string>());
        if (back) {
            (void)test::loopback_request(back->port,
                                         test::browser_request(back->port, "/?error=user_cancelled_authorize"));
        }
    });
    // The attempt ends as cancelled, so its ticket is left unredeemed for the second one.
    ASSERT_EQ(sign_in_with_apple(*d.app).error(), t("error.signin_cancelled"));
    const std::string ticket = first_ticket->get_future().get();
    ASSERT_TRUE(ticket.starts_with("/?ticket=")) << ticket;

    come_back_with(ticket);
    test::LogCapture log;
    auto signed_in = sign_in_with_apple(*d.app);
    ASSERT_FALSE(signed_in.has_value());
    // The user gets a general text, while the service's own reason goes to the log.
    EXPECT_EQ(signed_in.error(), t("error.fix_request"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"apple sign-in failed: ticket not valid for this device"});
    EXPECT_FALSE(load_session(d.fake.credentials).has_value());
}

// An error wins over a ticket beside it, as in the third case, and an answer with neither is
// rejected, as in the fourth.
TEST_F(AppleSignIn, WhatTheBrowserBringsBackDecidesBeforeAnyRedeem) {
    const struct {
        const char* target;
        const char* key;
    } cases[] = {
        {"/?error=user_cancelled_authorize", "error.signin_cancelled"},
        {"/?error=invalid_request", "error.signin_rejected"},
        {"/?ticket=t_1&error=x", "error.signin_rejected"},
        {"/?code=c&state=s", "error.signin_rejected"},
    };
    for (const auto& c : cases) {
        come_back_with(c.target);
        // A fresh capture for each case, so exactly one line is expected each time.
        test::LogCapture log;
        auto signed_in = sign_in_with_apple(*d.app);
        ASSERT_FALSE(signed_in.has_value()) << c.target;
        EXPECT_EQ(signed_in.error(), t(c.key)) << c.target;
        EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("apple sign-in failed: ") + c.key});
    }
    EXPECT_TRUE(d.service.requests_to("/api/v1/auth/apple/web/redeem").empty());
}

// Here the cancellation passes through the double's provider step, and the browser is shown the
// failure page.
TEST_F(AppleSignIn, TheProvidersCancellationComesBackAsCancelled) {
    d.service.set_apple_account("abe@example.com", "user_cancelled_authorize");
    auto answer_page = std::make_shared<std::string>();
    d.browse_to_the_end(answer_page);
    EXPECT_EQ(sign_in_with_apple(*d.app).error(), t("error.signin_cancelled"));
    d.join_browsers();
    EXPECT_EQ(*answer_page, page(AnswerPage::Failed));
}

TEST_F(AppleSignIn, AStartReplyWithoutDataOpensNoBrowser) {
    test::Reply reply;
    reply.code = 0;
    // Code 0 with empty data: a reply that reports success but has no address to open.
    reply.data = DoubleJson();
    d.service.script("POST", "/api/v1/auth/apple/web/start", reply);
    test::LogCapture log;
    EXPECT_EQ(sign_in_with_apple(*d.app).error(), t("error.generic"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"apple sign-in failed: apple web start returned no data"});
    EXPECT_TRUE(d.fake.url_opener.opened().empty());
}

TEST_F(AppleSignIn, OnlyAnHttpsAddressFromTheServiceIsOpened) {
    // Two wrong schemes, a space, a line break and a script address: an https start alone is not
    // enough.
    for (const char* address : {"http://appleid.example/auth", "file:///etc/passwd", "https://appleid.example/a b",
                                "https://appleid.example/\n--flag", "javascript:alert(1)"}) {
        test::Reply reply;
        reply.code = 0;
        reply.data = DoubleJson{{"authorization_url", address}};
        d.service.script("POST", "/api/v1/auth/apple/web/start", reply);
        test::LogCapture log;
        EXPECT_EQ(sign_in_with_apple(*d.app).error(), t("error.signin_rejected")) << address;
        // The log line names the error key and leaves out the refused address.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"apple sign-in failed: error.signin_rejected"});
    }
    EXPECT_TRUE(d.fake.url_opener.opened().empty());
}

TEST_F(AppleSignIn, WithoutAClientIdNothingIsSentAndNoBrowserOpens) {
    test::TempDir dir;
    test::write_all(dir.path() / "plain-file", "x");
    // No directory can be created below a plain file, so preparing the config directory fails
    // before the start request is sent.
    test::ScopedEnv appdata_is_a_file("APPDATA", (dir.path() / "plain-file").string());
    test::LogCapture log;
    EXPECT_EQ(sign_in_with_apple(*d.app).error(), t("error.network"));
    // Asserted, not just expected, because the next line reads the first entry.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("apple sign-in failed: create config dir: ")) << log.lines()[0];
    EXPECT_TRUE(d.service.requests().empty());
    EXPECT_TRUE(d.fake.url_opener.opened().empty());
}

}  // namespace
}  // namespace qf
