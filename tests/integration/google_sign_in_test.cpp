// Sign-in with Google through the browser, against the service double; the test plays the
// browser and the provider's page is the double's.
#include "account/sign_in/google_sign_in.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "account/session_store.hpp"
#include "account/sign_in/apple_sign_in.hpp"
#include "state/i18n.hpp"
#include "state/windows.hpp"
#include "support/double_app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::DoubleJson;

// The query's pieces in order, as name and raw value.
std::vector<std::pair<std::string, std::string>> query_pieces(const std::string& url) {
    // Here at stands on the separator before the current piece, first the question mark and then
    // each ampersand. For "x?a=1&b" the first round has at 1 and next 5 and takes the three
    // characters "a=1"; the second takes "b" to the end and gives it an empty value. An address
    // without a question mark yields no pieces.
    std::vector<std::pair<std::string, std::string>> pieces;
    auto at = url.find('?');
    while (at != std::string::npos) {
        const auto next = url.find('&', at + 1);
        const std::string piece = url.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        const auto eq = piece.find('=');
        pieces.emplace_back(piece.substr(0, eq), eq == std::string::npos ? "" : piece.substr(eq + 1));
        at = next;
    }
    return pieces;
}

// Returns the first match as it stands in the address, still percent-encoded. An absent name and
// an empty value both give an empty string.
std::string query_value(const std::string& url, const std::string& name) {
    for (const auto& [n, v] : query_pieces(url)) {
        if (n == name) return v;
    }
    return {};
}

// Searches for the text "name=", so the name must be present and must not also end an earlier
// parameter's name. In "?a=12&b=3" with the name a, at is 1 and end is 5, so the two characters
// from position 3 are replaced. For the last parameter end is npos and replace cuts the huge count
// at the end of the string.
std::string replace_query_value(std::string url, const std::string& name, const std::string& value) {
    const auto at = url.find(name + "=");
    const auto end = url.find('&', at);
    return url.replace(at + name.size() + 1, end - at - name.size() - 1, value);
}

// Upper-case digits are refused. Empty text passes, which is why the tests check the length as
// well.
bool is_lower_hex(const std::string& text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// sign_in_with_google opens an address through the fake opener and waits for a redirect; the
// browser function a test has installed gets that address and plays the user, on a thread that
// join_browsers waits for. It must therefore be installed before the sign-in call, and what it
// writes is read after the join.
class GoogleSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d.started);
        config.client_id = "test-client.apps.example";
        // The provider's page is served by the double, so the whole exchange stays on this
        // machine.
        config.authorization_endpoint = d.service.base_url() + "/o/oauth2/v2/auth";
        d.service.set_google_account("gail@example.com");
        // An open window lets the tests tell a finished sign-in, which closes it, from a failed
        // one, which leaves it. Clearing the effects keeps the setup's own out of the comparisons.
        show_signin_window(*d.app);
        d.fake.account_effects.clear();
    }
    // However an attempt ends, it must leave no address that could be opened again; this is
    // checked after each test.
    void TearDown() override { EXPECT_EQ(pending_auth_address(), std::nullopt); }

    // The redirect's port and target that the double's page answered with.
    std::optional<test::LoopbackAddress> provider_answer(const std::string& url) {
        return test::parse_loopback_address(d.location_of(url));
    }
    // The expected page is built by the program's own function in the current language, so the
    // tests check which page was served, not its wording.
    static std::string page(AnswerPage which) { return loopback_page_response(current_ui_locale(), which); }

    // Built first and destroyed last, so the app runs entirely inside this temporary data folder.
    test::ScopedAppData appdata;
    test::DoubleApp d;
    GoogleSignInConfig config;
};

TEST_F(GoogleSignIn, TheCodeFromTheBrowserIsExchangedWithTheVerifierAndSignsIn) {
    // Shared ownership keeps the string alive for the browser's thread as well as for the test.
    auto answer_page = std::make_shared<std::string>();
    d.browse_to_the_end(answer_page);
    test::LogCapture log;
    ASSERT_TRUE(sign_in_with_google(*d.app, config).has_value());
    // The sign-in can return while the browser is still reading its answer, so the join has to
    // come before the page is looked at.
    d.join_browsers();
    EXPECT_EQ(*answer_page, page(AnswerPage::Handoff));

    const auto opened = d.fake.url_opener.opened();
    ASSERT_EQ(opened.size(), 1u);
    const std::string& url = opened[0];
    EXPECT_TRUE(url.starts_with(config.authorization_endpoint + "?")) << url;
    std::vector<std::string> names;
    for (const auto& [name, value] : query_pieces(url)) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "state",
                                               "code_challenge", "code_challenge_method", "prompt"}));
    EXPECT_EQ(query_value(url, "client_id"), "test-client.apps.example");
    EXPECT_EQ(query_value(url, "response_type"), "code");
    EXPECT_EQ(query_value(url, "scope"), "openid%20email%20profile");
    EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
    EXPECT_EQ(query_value(url, "prompt"), "select_account");
    const std::string state = query_value(url, "state");
    // The state is 64 lower-case hex digits, which is 32 bytes.
    EXPECT_EQ(state.size(), 64u);
    EXPECT_TRUE(is_lower_hex(state)) << state;
    const std::string challenge = query_value(url, "code_challenge");
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
    // of base64url without padding. The alphabet check below also excludes the "=" sign.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const std::string encoded_redirect = query_value(url, "redirect_uri");
    // The listener's port differs between runs, so only the part before it is fixed.
    ASSERT_TRUE(encoded_redirect.starts_with("http%3A%2F%2F127.0.0.1%3A")) << encoded_redirect;

    auto exchanges = d.service.requests_to("/api/v1/auth/google/desktop/exchange");
    ASSERT_EQ(exchanges.size(), 1u);
    const DoubleJson body = exchanges[0].json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "code", "code_verifier", "platform", "redirect_uri"}));
    EXPECT_TRUE(exchanges[0].body.starts_with("{\"client_id\":\"windows_")) << exchanges[0].body;
    EXPECT_EQ(body["platform"], "windows");
    // Encoding the body's value again must give the address's value exactly, since the provider
    // and the exchange have to be told the same redirect.
    EXPECT_EQ(percent_encode(body["redirect_uri"].get<std::string>()), encoded_redirect);  // unencoded in the body
    const std::string verifier = body["code_verifier"];
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_TRUE(is_lower_hex(verifier));
    // This ties the two halves together: the browser's address carried just the hash, and the
    // exchange now reveals the value behind it.
    EXPECT_EQ(pkce_challenge(verifier), challenge);
    // The state travels through the browser in plain view; reusing it as the verifier would give
    // away what the challenge is meant to hide.
    EXPECT_NE(verifier, state);
    EXPECT_FALSE(exchanges[0].header("Authorization").has_value());

    auto session = load_session(d.fake.credentials);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->email, "gail@example.com");
    EXPECT_EQ(session->user_id, d.service.user_id("gail@example.com"));
    EXPECT_FALSE(d.fake.windows.window_exists("signin"));
    // The same effects in the same order as after a sign-in by e-mail code.
    EXPECT_EQ(d.fake.account_effects.calls(),
              (std::vector<std::string>{"phase idle", "tray account rows", "tray quota " + session->user_id,
                                        "mic probe"}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(GoogleSignIn, TheDoubleRefusesAVerifierThatDoesNotMatchTheChallengeItSaw) {
    // The browser swaps the challenge on the way to the provider's page, while the program keeps
    // its own verifier. The exchange then fails, which also proves that the double compares the
    // two and that the successful test above means something.
    d.browse_with([&](const std::string& url) {
        auto back = provider_answer(replace_query_value(url, "code_challenge", pkce_challenge("another verifier")));
        if (back) (void)test::loopback_request(back->port, test::browser_request(back->port, back->target));
    });
    test::LogCapture log;
    auto signed_in = sign_in_with_google(*d.app, config);
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(signed_in.error(), t("error.fix_request"));
    // The service's reason is logged, and the user gets the general translated text.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"google sign-in failed: code_verifier does not match the challenge"});
    EXPECT_FALSE(load_session(d.fake.credentials).has_value());
    EXPECT_TRUE(d.fake.windows.window_exists("signin"));
    EXPECT_TRUE(d.fake.account_effects.calls().empty());
}

TEST_F(GoogleSignIn, TheProvidersErrorCancelsOrRejectsWithoutAnExchange) {
    // A refusal by the user reads as a cancelled sign-in, another provider error as a rejected
    // one.
    const struct {
        const char* error;
        const char* key;
    } cases[] = {{"access_denied", "error.signin_cancelled"}, {"server_error", "error.signin_rejected"}};
    for (const auto& c : cases) {
        d.service.set_google_account("gail@example.com", c.error);
        // A fresh string for each case, so a page left from the previous round cannot satisfy the
        // check.
        auto answer_page = std::make_shared<std::string>();
        d.browse_to_the_end(answer_page);
        test::LogCapture log;
        auto signed_in = sign_in_with_google(*d.app, config);
        ASSERT_FALSE(signed_in.has_value()) << c.error;
        EXPECT_EQ(signed_in.error(), t(c.key));
        EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("google sign-in failed: ") + c.key});
        d.join_browsers();
    EXPECT_EQ(*answer_page, page(AnswerPage::Failed));
    }
    // Checked once after both cases: with no code to exchange, the service is not asked at all.
    EXPECT_TRUE(d.service.requests_to("/api/v1/auth/google/desktop/exchange").empty());
}

TEST_F(GoogleSignIn, ARedirectWithoutThisAttemptsStateIsAnsweredAndTheRealOneStillSignsIn) {
    auto pages = std::make_shared<std::vector<std::string>>();
    // The browser sends three redirects that do not belong to this attempt and then the real one,
    // one after another to the same port.
    d.browse_with([&, pages](const std::string& url) {
        auto back = provider_answer(url);
        if (!back) return;
        const std::string state = query_value(url, "state");
        std::string wrong = state;
        // Changing one character to another hex digit gives a state of the right length and form
        // that is certain to differ.
        wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
        std::string upper = state;
        // toupper is undefined for negative values, hence the cast to unsigned char. The
        // upper-case copy checks that the state is compared exactly, not just as a hex number.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A wrong state with a code, a state in the wrong case with an error, no state at all,
        // then the provider's true answer. If the error were believed, the second one would cancel
        // the sign-in.
        for (const std::string& target : {"/?code=forged&state=" + wrong, "/?error=access_denied&state=" + upper,
                                          std::string("/?code=forged"), back->target}) {
            pages->push_back(test::loopback_request(back->port, test::browser_request(back->port, target)).value_or(""));
        }
    });
    ASSERT_TRUE(sign_in_with_google(*d.app, config).has_value());
    d.join_browsers();
    // The stray requests get the failure page while the listener goes on waiting; the fourth
    // request gets the handoff page.
    EXPECT_EQ(*pages, (std::vector<std::string>{page(AnswerPage::Failed), page(AnswerPage::Failed),
                                                page(AnswerPage::Failed), page(AnswerPage::Handoff)}));
    auto exchanges = d.service.requests_to("/api/v1/auth/google/desktop/exchange");
    ASSERT_EQ(exchanges.size(), 1u);
    // One exchange took place, and its code is not the one from the stray redirects.
    EXPECT_NE(exchanges[0].json()["code"], "forged");
}

TEST_F(GoogleSignIn, AMissingCodeIsRejectedAndAnEmptyOneIsSentAsItIs) {
    const struct {
        const char* piece;  // what the redirect carries besides the state
        const char* error_key;
        std::size_t exchanges;
    } cases[] = {{"ticket=t1", "error.signin_rejected", 0}, {"code=", "error.fix_request", 1}};
    // A redirect without a code parameter ends the attempt inside the program. With "code=" the
    // parameter is there, so its empty value goes to the service, and the refusal comes from
    // there.
    for (const auto& c : cases) {
        // The double keeps its requests across rounds, so they are dropped to let each case count
        // its own exchanges.
        d.service.clear_requests();
        // Straight back to the program, without the provider's page.
        d.browse_with([&](const std::string& url) {
            auto back = test::parse_loopback_address(decode_query_value(query_value(url, "redirect_uri")));
            if (!back) return;
            // For the second case the target is "/?code=&state=" followed by this attempt's state,
            // so the state check passes and the code alone decides.
            const std::string target = "/?" + std::string(c.piece) + "&state=" + query_value(url, "state");
            (void)test::loopback_request(back->port, test::browser_request(back->port, target));
        });
        test::LogCapture log;
        auto signed_in = sign_in_with_google(*d.app, config);
        ASSERT_FALSE(signed_in.has_value()) << c.piece;
        EXPECT_EQ(signed_in.error(), t(c.error_key)) << c.piece;
        auto exchanges = d.service.requests_to("/api/v1/auth/google/desktop/exchange");
        ASSERT_EQ(exchanges.size(), c.exchanges) << c.piece;
        if (c.exchanges == 1) {
            EXPECT_EQ(exchanges[0].json()["code"], "");
        }
    }
}

TEST_F(GoogleSignIn, NoRedirectInTimeEndsTheAttemptAndNothingIsLeftToReopen) {
    // Shortened so the test does not sit through the normal wait. No browser function is
    // installed, so nobody answers the redirect.
    config.timings.wait = 300ms;
    test::LogCapture log;
    auto signed_in = sign_in_with_google(*d.app, config);
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(signed_in.error(), t("error.signin_timeout"));
    EXPECT_EQ(d.fake.url_opener.opened().size(), 1u);

    // With the attempt over there is no address left: the call reports the timeout again, and the
    // count of opened addresses below stays at 1.
    auto reopened = reopen_signin_browser(*d.app);
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error(), t("error.signin_timeout"));
    // Both calls write their own line, so a failed reopen can be told from the failed sign-in
    // itself.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"google sign-in failed: error.signin_timeout",
                                                     "sign-in reopen failed: error.signin_timeout"}));
    EXPECT_EQ(d.fake.url_opener.opened().size(), 1u);
}

TEST_F(GoogleSignIn, NoBrowserEndsTheAttempt) {
    d.fake.url_opener.fail_with("xdg-open: no handler");
    test::LogCapture log;
    auto signed_in = sign_in_with_google(*d.app, config);
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(signed_in.error(), t("error.no_browser"));
    // The opener's own message does not appear here; the line holds only the key of the text shown
    // to the user.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"google sign-in failed: error.no_browser"});
}

TEST_F(GoogleSignIn, TheBrowserCanBeOpenedAgainWhileTheAttemptWaits) {
    // Atomic because the browser function can run on more than one thread: the reopen opens the
    // address a second time while the first run is still inside the call.
    std::atomic<int> opens{0};
    std::atomic<bool> reopened{false};
    d.browse_with([&](const std::string& url) {
        // The increment yields the old count, so the first run sees 0, asks for the reopen and
        // leaves without answering. The second run sees 1 and goes through the provider's page,
        // which completes the sign-in.
        if (opens++ == 0) {
            reopened = reopen_signin_browser(*d.app).has_value();  // opens the same address again
            return;
        }
        auto back = provider_answer(url);
        if (back) (void)test::loopback_request(back->port, test::browser_request(back->port, back->target));
    });
    ASSERT_TRUE(sign_in_with_google(*d.app, config).has_value());
    d.join_browsers();
    EXPECT_TRUE(reopened);
    const auto opened = d.fake.url_opener.opened();
    ASSERT_EQ(opened.size(), 2u);
    // The same address means the same state and port, so the attempt that is already waiting can
    // accept the answer.
    EXPECT_EQ(opened[0], opened[1]);
}

// The browser shows one sign-in and the page has one button to open it again: an Apple
// sign-in that opens the browser while a Google one waits ends the Google one, so
// "reopen" never answers "took too long" for a sign-in that still waits.
TEST_F(GoogleSignIn, ABrowserSignInStartedLaterEndsTheOneThatWaits) {
    d.service.set_apple_account("abe@example.com");
    config.timings.wait = 120s;  // far beyond the test: only the Apple sign-in may end it
    // Carries the Google address from the browser's thread to the test, which sleeps on it until
    // it is filled.
    Guarded<std::string> google_url;
    d.browse_with([&](const std::string& url) {
        // The endpoint tells the two sign-ins apart: the Google address is noted and left
        // unanswered, and the Apple one is followed to its end.
        if (url.starts_with(config.authorization_endpoint)) {
            {
                auto seen = google_url.lock();
                *seen = url;  // the user leaves this one waiting
            }
            // The inner block has released the lock by now, so the woken test can take it at once.
            google_url.notify_all();
            return;
        }
        auto back = provider_answer(url);
        if (back) (void)test::loopback_request(back->port, test::browser_request(back->port, back->target));
    });
    test::LogCapture log;
    // The call blocks until the attempt ends, so it needs its own thread. Without the explicit
    // launch policy it might be deferred and not start until get().
    auto google = std::async(std::launch::async, [&] { return sign_in_with_google(*d.app, config); });
    std::string waiting_url;
    {
        auto url = google_url.lock();
        // Only once the address has been seen is the Google attempt known to be under way.
        // Starting Apple's earlier could reverse the order the test is about.
        ASSERT_TRUE(url.wait_for(test::EVENTUALLY_DEADLINE, [](const std::string& u) { return !u.empty(); }));
        waiting_url = *url;
    }
    auto google_redirect = test::parse_loopback_address(decode_query_value(query_value(waiting_url, "redirect_uri")));
    ASSERT_TRUE(google_redirect.has_value());

    ASSERT_TRUE(sign_in_with_apple(*d.app).has_value());
    // A bounded wait turns an attempt that was not ended into a failed check, where a bare get()
    // would hang on for the 120 seconds.
    const bool google_ended = google.wait_for(test::EVENTUALLY_DEADLINE) == std::future_status::ready;
    EXPECT_TRUE(google_ended) << "the Google sign-in still waits after the Apple one finished";
    // Both attempts are over, so nothing may be left to open again, neither Google's address nor
    // Apple's.
    auto reopened = reopen_signin_browser(*d.app);
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error(), t("error.signin_timeout"));
    if (!google_ended) {
        // Ends the wait that should have ended, so the test can finish.
        const std::string target = "/?error=access_denied&state=" + query_value(waiting_url, "state");
        (void)test::loopback_request(google_redirect->port, test::browser_request(google_redirect->port, target));
    }
    auto google_outcome = google.get();
    ASSERT_FALSE(google_outcome.has_value());
    // An attempt that is displaced by a later one reports the same outcome as one the user
    // cancelled.
    EXPECT_EQ(google_outcome.error(), t("error.signin_cancelled"));
    // Its listener is gone: the browser finds nobody at the Google sign-in's address.
    EXPECT_FALSE(test::loopback_request(google_redirect->port, test::browser_request(google_redirect->port, "/"))
                     .has_value());
    d.join_browsers();
    EXPECT_TRUE(log.contains("google sign-in failed: error.signin_cancelled"));
    // The keyring holds the later sign-in's account, and the Google attempt ended without an
    // exchange.
    EXPECT_EQ(load_session(d.fake.credentials)->email, "abe@example.com");
    EXPECT_TRUE(d.service.requests_to("/api/v1/auth/google/desktop/exchange").empty());
}

TEST_F(GoogleSignIn, OnlyABrowserAddressIsOpenedAgain) {
    // Stands in for the attempt that owns the address; the same source is handed to the clear at
    // the end to name whose address goes.
    const std::stop_source owner;
    {
        // The address is planted directly, as no sign-in is running. The block ends the lock
        // before the reopen, which needs to look at the same value.
        auto pending = PENDING_AUTH_URL.lock();
        *pending = PendingSignIn{"javascript:alert(1)", owner};
    }
    test::LogCapture log;
    auto reopened = reopen_signin_browser(*d.app);
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error(), t("error.signin_rejected"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"sign-in reopen failed: error.signin_rejected"});
    // The address is turned down before it gets to the opener.
    EXPECT_TRUE(d.fake.url_opener.opened().empty());
    // No attempt is there to clean up, so the test does it; otherwise the check in TearDown would
    // find the address still pending.
    clear_pending_auth_url(owner);
}

TEST(GoogleAuthorization, TheChallengeIsTheS256OfTheVerifier) {
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(GoogleAuthorization, TheAddressCarriesItsParametersInOrder) {
    GoogleSignInConfig config;
    // The plus sign must become %2B, because a bare one can be read as a space in a query. The dot
    // stays, as do the hyphen and underscore of the challenge, while the redirect's colons and
    // slashes are encoded.
    config.client_id = "id+1.apps";
    config.authorization_endpoint = "https://accounts.example/o/oauth2/v2/auth";
    EXPECT_EQ(google_authorization_url(config, "http://127.0.0.1:53124", "st", "ch-_"),
              "https://accounts.example/o/oauth2/v2/auth?client_id=id%2B1.apps&redirect_uri=http%3A%2F%2F127.0.0.1%"
              "3A53124&response_type=code&scope=openid%20email%20profile&state=st&code_challenge=ch-_&code_"
              "challenge_method=S256&prompt=select_account");
    // A configuration that nobody has changed points at the endpoint set in the build.
    EXPECT_EQ(GoogleSignInConfig{}.authorization_endpoint, build::GOOGLE_AUTHORIZATION_ENDPOINT);
}

}  // namespace
}  // namespace qf
