// No secret of a sign-in reaches the log: every flow runs against the service double,
// succeeding and failing, and then the log file is searched for what they handled.
#include <gtest/gtest.h>

#include <set>

#include "account/session_renewal.hpp"
#include "account/session_store.hpp"
#include "account/sign_in/apple_sign_in.hpp"
#include "account/sign_in/email_sign_in.hpp"
#include "account/sign_in/google_sign_in.hpp"
#include "account/sign_out.hpp"
#include "base/crypto.hpp"
#include "state/log.hpp"
#include "support/double_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

std::string query_value(const std::string& url, const std::string& name) {
    const auto at = url.find(name + "=");
    if (at == std::string::npos) return {};
    const auto end = url.find('&', at);
    return url.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

TEST(SignInLog, HoldsNoTokenCodeVerifierStateSecretTicketOrAddress) {
    test::ScopedAppData appdata;
    test::DoubleApp d;
    ASSERT_TRUE(d.started);
    test::LogCapture log;
    std::set<std::string> secrets;
    auto keep_session = [&] {
        if (auto s = load_session(d.fake.credentials)) secrets.insert(s->session_token);
    };

    // E-mail: a wrong code, then the right one.
    const std::string email = "quiet-" + *random_uuid_v4_hex() + "@example.com";
    secrets.insert(email);
    ASSERT_TRUE(send_code(*d.app, email).has_value());
    // Every secret is new to this run: the log file outlives it.
    const std::string wrong_code = random_uuid_v4_hex()->substr(0, 10);
    ASSERT_FALSE(sign_in(*d.app, email, wrong_code).has_value());
    const std::string code = d.service.last_code(email).value_or("");
    ASSERT_TRUE(sign_in(*d.app, email, code).has_value());
    keep_session();

    // Renewal, then a renewal of a session the service no longer accepts.
    renew_session_task(*d.app, *load_session(d.fake.credentials));
    keep_session();
    d.service.revoke(load_session(d.fake.credentials)->session_token);
    renew_session_task(*d.app, *load_session(d.fake.credentials));

    // Google: a browser that spoils the challenge, then one that goes through.
    GoogleSignInConfig google;
    google.authorization_endpoint = d.service.base_url() + "/o/oauth2/v2/auth";
    d.service.set_google_account(email);
    d.browse_with([&](const std::string& url) {
        const std::string spoiled = url.substr(0, url.find("code_challenge=") + 15) + pkce_challenge("x") +
                                    url.substr(url.find("&code_challenge_method"));
        auto back = test::parse_loopback_address(d.location_of(spoiled));
        if (back) (void)test::loopback_request(back->port, test::browser_request(back->port, back->target));
    });
    ASSERT_FALSE(sign_in_with_google(*d.app, google).has_value());
    d.browse_to_the_end();
    ASSERT_TRUE(sign_in_with_google(*d.app, google).has_value());
    keep_session();
    for (const std::string& url : d.fake.url_opener.opened()) secrets.insert(query_value(url, "state"));

    // Apple: a ticket brought back to another attempt, then one that goes through.
    d.service.set_apple_account(email);
    d.browse_to_the_end();
    ASSERT_TRUE(sign_in_with_apple(*d.app).has_value());
    keep_session();
    d.join_browsers();
    const auto first_redeem = d.service.requests_to("/api/v1/auth/apple/web/redeem").back().json();
    d.browse_with([&](const std::string&) {
        auto back = test::parse_loopback_address(
            d.service.requests_to("/api/v1/auth/apple/web/start").back().json()["return_target"].get<std::string>());
        const std::string target = "/?ticket=" + first_redeem["ticket"].get<std::string>();
        if (back) (void)test::loopback_request(back->port, test::browser_request(back->port, target));
    });
    ASSERT_FALSE(sign_in_with_apple(*d.app).has_value());
    d.join_browsers();

    ASSERT_TRUE(sign_out_session(*d.app).has_value());

    // What the requests carried.
    for (const auto& request : d.service.requests()) {
        if (auto auth = request.header("Authorization")) secrets.insert(auth->substr(auth->find(' ') + 1));
        const auto body = request.json();
        if (!body.is_object()) continue;
        for (const char* key : {"verification_code", "code", "code_verifier", "device_secret", "ticket", "email"}) {
            if (body.contains(key) && body[key].is_string()) secrets.insert(body[key].get<std::string>());
        }
    }
    secrets.erase("");
    ASSERT_GE(secrets.size(), 12u);  // the flows above really handled their secrets

    auto path = log_file_path();
    ASSERT_TRUE(path.has_value());
    std::string text = test::read_all(*path);
    if (std::filesystem::exists(path->string() + ".1")) text += test::read_all(path->string() + ".1");
    for (const auto& line : log.lines()) text += line + "\n";
    ASSERT_FALSE(log.lines().empty());
    for (const std::string& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "the log holds " << secret;
    }
}

}  // namespace
}  // namespace qf
