// The service double itself: the flows later tests rely on, and its program form.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "platform/linux/http.hpp"
#include "service/service_double.hpp"
#include "support/eventually.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::DoubleJson;

class Double : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        http = std::make_unique<CurlHttp>(CurlHttpSettings{service.ca_file()});
    }

    // One request; the envelope (or the raw reply for non-JSON answers) and the status.
    struct Answer {
        std::uint16_t status = 0;
        Json body;
        HttpResponse raw;
    };
    Answer call(HttpMethod method, const std::string& target, const Json& body = nullptr,
                std::vector<HttpHeader> headers = {}) {
        HttpRequest request{method, service.base_url() + target, std::move(headers), std::nullopt, {}};
        if (!body.is_null()) request.json_body = dump_compact(body);
        auto reply = (*http->client(HttpClientOptions{10s}))->send(request);
        EXPECT_TRUE(reply.has_value()) << target << ": " << reply.error().message;
        if (!reply) return {};
        auto parsed = parse_json(reply->body);
        return Answer{reply->status, parsed ? *parsed : Json(), *reply};
    }
    static std::vector<HttpHeader> bearer(const Json& session) {
        return {{"Authorization", "Bearer " + session["session_token"].get<std::string>()},
                {"X-Client-ID", session["client_id"].get<std::string>()}};
    }
    // The query value of a redirect's Location.
    static std::string location_param(const HttpResponse& r, const std::string& key) {
        std::string loc = r.header("Location").value_or("");
        auto at = loc.find(key + "=");
        if (at == std::string::npos) return "";
        auto end = loc.find('&', at);
        return loc.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
    }

    test::ServiceDouble service;
    std::unique_ptr<CurlHttp> http;
};

TEST_F(Double, EmailCodeSignsInAndTheSessionReadsStats) {
    Json send = {{"client_id", "windows_x"}, {"email", "b@example.com"}, {"locale", "en"}, {"platform", "windows"}};
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/email/send-code", send).body["code"], 0);
    auto code = service.last_code("b@example.com");
    ASSERT_TRUE(code.has_value());

    Json login = {{"client_id", "windows_x"}, {"email", "b@example.com"}, {"platform", "windows"},
                  {"verification_code", "000000x"}};
    auto wrong = call(HttpMethod::Post, "/api/v1/auth/email/login", login);
    EXPECT_EQ(wrong.body["code"], 1040005);
    EXPECT_EQ(wrong.status, 400);

    login["verification_code"] = *code;
    auto ok = call(HttpMethod::Post, "/api/v1/auth/email/login", login);
    ASSERT_EQ(ok.body["code"], 0);
    const Json session = ok.body["data"]["session"];
    EXPECT_EQ(session["client_id"], "windows_x");
    EXPECT_EQ(ok.body["data"]["user"]["email"], "b@example.com");
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/email/login", login).body["code"], 1040005);  // one use

    auto stats = call(HttpMethod::Get, "/api/v1/user/stats", nullptr, bearer(session));
    EXPECT_EQ(stats.body["data"]["user_id"], session["user_id"]);
    auto wrong_client = bearer(session);
    wrong_client[1].value = "someone-else";
    EXPECT_EQ(call(HttpMethod::Get, "/api/v1/user/stats", nullptr, wrong_client).body["code"], 1040103);

    auto renewed = call(HttpMethod::Post, "/api/v1/auth/refresh", Json::object(), bearer(session));
    EXPECT_NE(renewed.body["data"]["session"]["session_token"], session["session_token"]);
}

TEST_F(Double, GoogleExchangeChecksTheVerifierAgainstTheChallengeShown) {
    const std::string verifier = "v" + std::string(63, 'a');
    const std::string challenge = base64url_encode(
        std::string_view(reinterpret_cast<const char*>(sha256(verifier).data()), 32));
    auto authorize = [&] {
        auto page = call(HttpMethod::Get, "/o/oauth2/v2/auth?client_id=g&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000"
                                          "&response_type=code&scope=openid%20email%20profile&state=st8"
                                          "&code_challenge=" + challenge + "&code_challenge_method=S256");
        EXPECT_EQ(page.status, 302);
        EXPECT_TRUE(page.raw.header("Location").value_or("").starts_with("http://127.0.0.1:5000?code="));
        EXPECT_EQ(location_param(page.raw, "state"), "st8");
        return location_param(page.raw, "code");
    };
    Json exchange = {{"client_id", "windows_x"}, {"code", authorize()}, {"code_verifier", verifier + "x"},
                     {"platform", "windows"}, {"redirect_uri", "http://127.0.0.1:5000"}};
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/google/desktop/exchange", exchange).body["code"], 1040001);
    exchange["code"] = authorize();
    exchange["code_verifier"] = verifier;
    auto ok = call(HttpMethod::Post, "/api/v1/auth/google/desktop/exchange", exchange);
    ASSERT_EQ(ok.body["code"], 0) << ok.body;
    EXPECT_EQ(ok.body["data"]["user"]["email"], "google-user@example.com");
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/google/desktop/exchange", exchange).body["code"], 1040001);

    service.set_google_account("g@example.com", "access_denied");
    auto denied = call(HttpMethod::Get, "/o/oauth2/v2/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A5000"
                                        "&response_type=code&state=s&code_challenge=c&code_challenge_method=S256");
    EXPECT_EQ(location_param(denied.raw, "error"), "access_denied");
}

TEST_F(Double, AppleTicketIsBoundToTheDeviceSecret) {
    Json start = {{"client_id", "windows_x"}, {"device_secret", "secret-1"}, {"platform", "windows"},
                  {"return_target", "http://127.0.0.1:6000"}};
    auto started = call(HttpMethod::Post, "/api/v1/auth/apple/web/start", start);
    std::string url = started.body["data"]["authorization_url"];
    ASSERT_TRUE(url.starts_with(service.base_url())) << url;
    auto page = call(HttpMethod::Get, url.substr(service.base_url().size()));
    std::string ticket = location_param(page.raw, "ticket");
    ASSERT_FALSE(ticket.empty());

    Json redeem = {{"device_secret", "secret-2"}, {"ticket", ticket}};
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/apple/web/redeem", redeem).body["code"], 1040001);
    redeem["device_secret"] = "secret-1";
    auto ok = call(HttpMethod::Post, "/api/v1/auth/apple/web/redeem", redeem);
    EXPECT_EQ(ok.body["data"]["user"]["email"], "apple-user@example.com");
}

TEST_F(Double, PromotionRedeemIsIdempotentPerKey) {
    service.add_promotion("AB-CD-12", test::Promotion{});
    Json session = service.issue_session("p@example.com").json();
    Json body = {{"code", "abcd12"}, {"distribution_channel", "test"}, {"platform", "windows"}};
    auto preview = call(HttpMethod::Post, "/api/v1/billing/promotion-codes/preview", body, bearer(session));
    EXPECT_EQ(preview.body["data"]["next_action"], "ss_redeem");

    auto keyed = bearer(session);
    keyed.push_back({"Idempotency-Key", "ticket-1"});
    for (int i = 0; i < 2; ++i) {
        auto r = call(HttpMethod::Post, "/api/v1/billing/promotion-codes/redeem", body, keyed);
        EXPECT_EQ(r.body["data"]["state"], "applied");
    }
    EXPECT_EQ(service.stats("p@example.com")["bonus_credits_remaining"], 100);  // applied once
    keyed.back().value = "ticket-2";
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/billing/promotion-codes/redeem", body, keyed).body["code"], 5040901);
    // A key stands for one code: used again with another, it is refused.
    service.add_promotion("EF-12", test::Promotion{});
    keyed.back().value = "ticket-1";
    Json other = body;
    other["code"] = "EF12";
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/billing/promotion-codes/redeem", other, keyed).body["code"], 5040901);
    EXPECT_EQ(service.stats("p@example.com")["bonus_credits_remaining"], 100);
    body["code"] = "nope";
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/billing/promotion-codes/preview", body, bearer(session)).body["code"],
              5042201);
}

TEST_F(Double, ReportsAcceptAnAbsentSessionButNotARefusedOne) {
    const Json report = {{"app_version", "1.0.4"}, {"build", "5e1d0c42"}, {"environment", Json::object()},
                         {"log", ""},             {"note", ""},            {"platform", "windows"}};
    auto anonymous = call(HttpMethod::Post, "/api/v1/diagnostic-reports", report);
    EXPECT_TRUE(anonymous.body["data"]["report_code"].get<std::string>().starts_with("QF-"));
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/diagnostic-reports", Json{{"note", ""}}).body["code"], 1040001);
    Json session = service.issue_session("r@example.com").json();
    service.revoke(session["session_token"]);
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/diagnostic-reports", report, bearer(session)).body["code"], 1040102);
}

TEST_F(Double, ScriptsQueueAndThenTheEndpointAnswersAgain) {
    Json session = service.issue_session("s@example.com").json();
    test::Reply twice = test::Reply::error(3050001, "busy");
    twice.times = 2;
    service.script("GET", "/api/v1/user/stats", twice);
    service.script("GET", "/api/v1/user/stats", test::Reply::raw(R"({"code":0,"code":0})", 200));
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) bodies.push_back(call(HttpMethod::Get, "/api/v1/user/stats", nullptr, bearer(session)).raw.body);
    EXPECT_EQ(parse_json(bodies[0]).value()["code"], 3050001);
    EXPECT_EQ(parse_json(bodies[1]).value()["message"], "busy");
    EXPECT_EQ(bodies[2], R"({"code":0,"code":0})");
    EXPECT_EQ(parse_json(bodies[3]).value()["code"], 0);
    EXPECT_EQ(service.requests().size(), 4u);
}

TEST(DoubleProgram, RunsStandaloneAndStopsOnSigterm) {
    test::TempDir dir;
    std::string program = QUILLFEN_SERVICE_DOUBLE_PROGRAM;
    std::string flag = "--dir";
    std::string folder = dir.path().string();
    char* argv[] = {program.data(), flag.data(), folder.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    std::optional<Json> info;
    ASSERT_TRUE(test::eventually(
        [&] {
            if (auto parsed = parse_json(test::read_all(dir.path() / "stdout"))) info = *parsed;
            return info.has_value();
        },
        "the double to print where it listens"));
    EXPECT_EQ(parse_json(test::read_all(dir.path() / "double.json")).value(), *info);
    CurlHttp http(CurlHttpSettings{(*info)["ca_file"].get<std::string>()});
    HttpRequest request{HttpMethod::Post, (*info)["base_url"].get<std::string>() + "/_double/session",
                        {}, R"({"email":"x@example.com"})", {}};
    auto reply = (*http.client(HttpClientOptions{10s}))->send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_FALSE(parse_json(reply->body).value()["session_token"].get<std::string>().empty());

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qf
