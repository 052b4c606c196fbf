// Sign-in by e-mail code against the service double, and the completion every sign-in shares.
#include "account/sign_in/email_sign_in.hpp"

#include <gtest/gtest.h>

#include "account/session_store.hpp"
#include "state/history.hpp"
#include "state/history_owner.hpp"
#include "state/i18n.hpp"
#include "state/windows.hpp"
#include "support/double_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using test::DoubleJson;

// Tests compare the complete list of names, so an extra field in a request fails as surely as one
// that is left out.
std::vector<std::string> keys_of(const DoubleJson& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// The tests run send_code and sign_in against the service double, which hands out the code that a
// user would read in the mail, then check the keyring, the history files, the windows and the
// account effects.
class EmailSignIn : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(d.started); }

    // Asks for a code and signs in with it.
    Result<void, std::string> sign_in_as(const std::string& email) {
        // A failed request for a code is returned as it is, before any login. If the double has no
        // code for the address, an empty one is sent and the failure shows in the result.
        if (auto sent = send_code(*d.app, email); !sent) return sent;
        return sign_in(*d.app, email, d.service.last_code(email).value_or(""));
    }
    void write_history_of(const std::string& user_id) {
        // ASSERT leaves only this helper, not the calling test; the failure is recorded all the
        // same.
        ASSERT_TRUE(add_history_record(Record{"r1", 1, "dictated words", true}, HistoryRetention::Forever, user_id)
                        .has_value());
    }

    // Declared before the app so that the data folder exists when the app starts and is still
    // there when it shuts down.
    test::ScopedAppData appdata;
    test::DoubleApp d;
};

TEST_F(EmailSignIn, ACodeSignsInWithTheTypedAddressAndCompletesTheSignIn) {
    // The window has to be open first, or the check below that sign-in closes it would prove
    // nothing.
    show_signin_window(*d.app);
    test::LogCapture log;
    ASSERT_TRUE(send_code(*d.app, "ann@example.com").has_value());
    auto sent = d.service.requests_to("/api/v1/auth/email/send-code");
    ASSERT_EQ(sent.size(), 1u);
    // Comparing all the names shows that nothing else about the user or the machine goes along.
    EXPECT_EQ(keys_of(sent[0].json()), (std::vector<std::string>{"client_id", "email", "locale", "platform"}));
    EXPECT_TRUE(sent[0].body.starts_with("{\"client_id\":\"windows_")) << "compact, keys in order";
    EXPECT_EQ(sent[0].json()["email"], "ann@example.com");
    EXPECT_EQ(sent[0].json()["locale"], current_ui_locale());
    EXPECT_EQ(sent[0].json()["platform"], "windows");
    EXPECT_FALSE(sent[0].header("Authorization").has_value());

    auto code = d.service.last_code("ann@example.com");
    ASSERT_TRUE(code.has_value());
    ASSERT_TRUE(sign_in(*d.app, "ann@example.com", *code).has_value());
    auto login = d.service.requests_to("/api/v1/auth/email/login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(keys_of(login[0].json()), (std::vector<std::string>{"client_id", "email", "platform", "verification_code"}));
    EXPECT_EQ(login[0].json()["verification_code"], *code);
    // Both steps must name the same client id; the login repeats the one the code was requested
    // with.
    EXPECT_EQ(login[0].json()["client_id"], sent[0].json()["client_id"]);

    auto session = load_session(d.fake.credentials);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->email, "ann@example.com");
    EXPECT_EQ(session->user_id, d.service.user_id("ann@example.com"));
    EXPECT_FALSE(d.fake.windows.window_exists("signin"));
    // The list is compared in order: the phase goes back to idle first, the tray then gets its
    // account rows and the new user's quota, and the microphone probe comes last.
    EXPECT_EQ(d.fake.account_effects.calls(),
              (std::vector<std::string>{"phase idle", "tray account rows", "tray quota " + session->user_id,
                                        "mic probe"}));
    // A successful sign-in writes nothing to the log.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(EmailSignIn, TheTypedAddressIsKeptWhateverTheServiceSays) {
    DoubleJson session = {{"session_token", "qfs_scripted"}, {"client_id", "c"}, {"expires_at", 4102444800},
                          {"email", "someone-else@example.com"}, {"user_id", "u-scripted"}};
    test::Reply reply;
    reply.code = 0;
    // The reply names another address inside the session; what ends up in the keyring must still
    // be the address given to sign_in.
    reply.data = DoubleJson{{"session", session}};  // and no "user" at all
    d.service.script("POST", "/api/v1/auth/email/login", reply);
    ASSERT_TRUE(sign_in(*d.app, "ann@example.com", "123456").has_value());
    EXPECT_EQ(load_session(d.fake.credentials)->email, "ann@example.com");
}

TEST_F(EmailSignIn, SendCodeNeedsDataButNotItsContentAndLogsNothing) {
    struct Case {
        const char* name;
        // Two kinds of absence are told apart: an empty optional leaves the reply without data,
        // while DoubleJson() gives it a data field that is null. Both are errors, but an empty
        // object is enough for success.
        std::optional<DoubleJson> data;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"empty object", DoubleJson::object(), std::nullopt},
        {"null", DoubleJson(), t("error.generic")},
        {"missing", std::nullopt, t("error.generic")},
    };
    for (const auto& c : cases) {
        test::Reply reply;
        reply.code = 0;
        reply.data = c.data;
        d.service.script("POST", "/api/v1/auth/email/send-code", reply);
        test::LogCapture log;
        auto sent = send_code(*d.app, "ann@example.com");
        // Success becomes an empty optional and failure its text, so one comparison covers both
        // outcomes.
        EXPECT_EQ(sent.has_value() ? std::nullopt : std::optional(sent.error()), c.error) << c.name;
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
    test::LogCapture log;
    // The last case uses no script: the text is not an address, and the user is asked to correct
    // it.
    EXPECT_EQ(send_code(*d.app, "not an address").error(), t("error.correct_email"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(EmailSignIn, AWrongCodeIsLoggedAndRejectedWithItsText) {
    // A real code is outstanding, so the refusal below is about the wrong code and not about a
    // missing one.
    ASSERT_TRUE(send_code(*d.app, "ann@example.com").has_value());
    test::LogCapture log;
    auto signed_in = sign_in(*d.app, "ann@example.com", "000000x");
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(signed_in.error(), t("error.request_new_code"));
    // The service's own words go to the log only; the user sees the translated request for a new
    // code.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"email sign-in failed: code 1040005 http 400 code is wrong or expired"});
    // After a refused login the keyring is still empty and none of the completion's effects have
    // run.
    EXPECT_FALSE(load_session(d.fake.credentials).has_value());
    EXPECT_TRUE(d.fake.account_effects.calls().empty());
}

TEST_F(EmailSignIn, SwitchingAccountsClearsTheHistoryAndTheSameAccountKeepsIt) {
    ASSERT_TRUE(sign_in_as("ann@example.com").has_value());
    const std::string ann = d.service.user_id("ann@example.com");
    // One record under Ann's id is enough to tell the outcomes apart: it survives her second
    // sign-in and is gone after Bob's.
    write_history_of(ann);
    ASSERT_TRUE(sign_in_as("ann@example.com").has_value());
    EXPECT_EQ(load_history().size(), 1u);

    ASSERT_TRUE(sign_in_as("bob@example.com").has_value());
    EXPECT_TRUE(load_history().empty());
    // The owner marker moves to Bob even though he has no records yet, so the next sign-in is
    // compared with him.
    EXPECT_EQ(read_history_owner(), history_owner_marker(d.service.user_id("bob@example.com")));
    EXPECT_EQ(load_session(d.fake.credentials)->email, "bob@example.com");
}

TEST_F(EmailSignIn, AKeyringThatRefusesKeepsTheSignedInAccountWholeAndTheWindowOpen) {
    ASSERT_TRUE(sign_in_as("ann@example.com").has_value());
    const std::string ann = d.service.user_id("ann@example.com");
    write_history_of(ann);
    // Kept for comparison, because the failed switch must leave this very token in the keyring.
    const std::string ann_token = load_session(d.fake.credentials)->session_token;
    // Ann's sign-in would have closed the window, so it is opened after that one. The effects are
    // cleared for the same reason: what is listed later can only come from Bob's attempt.
    show_signin_window(*d.app);
    d.fake.account_effects.clear();

    // Only writes fail from here on; reads still work, which lets the checks below load Ann's
    // session. Bob's code is accepted by the service, and the attempt breaks at storing his
    // session.
    d.fake.credentials.fail_writes("the keyring is locked");
    test::LogCapture log;
    auto signed_in = sign_in_as("bob@example.com");
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(signed_in.error(), t("error.credential_store"));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"email sign-in failed: code 0 http 0 store session: the keyring is locked"});
    EXPECT_EQ(load_session(d.fake.credentials)->session_token, ann_token);
    // Ann's history and its owner marker are untouched, so the session must be stored before
    // anything of the previous account is cleared. In the other order a locked keyring would cost
    // her the history while she stays signed in.
    EXPECT_EQ(load_history().size(), 1u);
    EXPECT_EQ(read_history_owner(), history_owner_marker(ann));
    EXPECT_TRUE(d.fake.windows.window_exists("signin"));
    EXPECT_TRUE(d.fake.account_effects.calls().empty());
}

TEST_F(EmailSignIn, AServiceThatCannotBeReachedIsANetworkError) {
    d.service.stop();
    test::LogCapture log;
    EXPECT_EQ(send_code(*d.app, "ann@example.com").error(), t("error.network"));
    EXPECT_EQ(sign_in(*d.app, "ann@example.com", "123456").error(), t("error.network"));
    // Both calls fail but there is one line, the login's; a failed request for a code is not
    // logged.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("email sign-in failed: code 0 http 0 login: ")) << log.lines()[0];
}

}  // namespace
}  // namespace qf
