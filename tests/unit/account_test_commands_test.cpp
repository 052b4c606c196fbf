#include "program/account_test_commands.hpp"

#include <gtest/gtest.h>

#include "account/errcode.hpp"
#include "platform/test_control.hpp"
#include "state/i18n.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

struct Fixture {
    test::ScopedAppData app_data;
    test::FakeApp app;
    TestCommands commands;
    // Dropped first: it waits for its requests, which reach the app.
    SignInCodeRequests requests{app.app};

    Fixture() { EXPECT_TRUE(requests.add_test_commands(commands).has_value()); }

    // As the channel runs them: on the main thread.
    Result<Json> run(const char* name, const Json& args) {
        Result<Json> out = fail("not run");
        (void)app.main_loop.run_on_main([&] { out = commands.run(name, args); });
        return out;
    }
    // The results once `count` requests have ended.
    Json results(std::size_t count) {
        Json out;
        (void)test::eventually(
            [&] {
                out = run("account.send_code_results", Json::object()).value();
                return out.size() >= count;
            },
            "the requests to end");
        return out;
    }
};

// The command returns at once; the request runs beside the main thread and its outcome,
// taken or refused with the page's text, is read afterwards.
TEST(AccountTestCommands, SendCodeAsksTheServiceAndKeepsEachOutcome) {
    Fixture f;
    Guarded<int> replies;
    f.app.http.respond_with([&](const HttpRequest&) -> Result<HttpResponse, HttpError> {
        const int n = [&] {
            auto held = replies.lock();
            return (*held)++;
        }();
        if (n == 0) return HttpResponse{200, {}, R"({"code":0,"message":"ok","data":{"expires_in":600}})"};
        return HttpResponse{400, {}, R"({"code":1040004,"message":"email address is not valid"})"};
    });

    EXPECT_EQ(f.run("account.send_code", Json{{"email", "a@example.com"}}).value(), nullptr);
    EXPECT_EQ(f.results(1), Json::array({nullptr}));
    EXPECT_EQ(f.run("account.send_code", Json{{"email", "not an address"}}).value(), nullptr);
    // The refusal as the sign-in page shows it.
    EXPECT_EQ(f.results(2), Json::array({nullptr, t(kind_i18n_key(ErrorKind::CorrectEmail))}));

    const auto sent = f.app.http.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].request.url, "https://service.test/api/v1/auth/email/send-code");
    EXPECT_EQ(parse_json(sent[0].request.json_body.value_or("")).value()["email"], "a@example.com");

    const auto missing = f.run("account.send_code", Json::object());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "argument \"email\" must be a string");
}

}  // namespace
}  // namespace qf
