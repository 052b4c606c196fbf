/*
 * Tests the parts of a browser sign-in that comes back over a loopback connection. On the way in,
 * the request line yields a target, the target a query, and the browser gets an answer page; on
 * the way out, values are percent-encoded, tokens drawn and addresses checked before a browser is
 * opened. Most parts are plain functions checked by tables or fixed strings, but the pending
 * address is state shared by the whole process, so its test clears it before ending.
 */
#include "account/sign_in/loopback_redirect.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "platform/fake/url_opener.hpp"
#include "state/i18n.hpp"

namespace qf {
namespace {

TEST(RedirectRequest, OnlyAGetWithATargetHasOne) {
    struct Case {
        std::string request;
        std::optional<std::string> target;
    };
    // A run of spaces and tabs may separate the method from the target, the method matches in
    // upper case only, and nothing after the first line feed is looked at.
    const Case cases[] = {
        {"GET /?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n", "/?code=abc&state=xyz"},
        {"GET  \t/cb   HTTP/1.1\r\n", "/cb"},
        {"GET /no-version", "/no-version"},  // no line feed: the whole text is the line
        {"GET /\r\nGET /second HTTP/1.1\r\n", "/"},
        {"POST /?code=a HTTP/1.1\r\n", std::nullopt},
        {"get /?code=a HTTP/1.1\r\n", std::nullopt},
        {"GET\r\n", std::nullopt},
        {"GET", std::nullopt},
        {"", std::nullopt},
        {"\r\nGET / HTTP/1.1\r\n", std::nullopt},  // the first line is the request line
    };
    for (const auto& c : cases) EXPECT_EQ(redirect_request_target(c.request), c.target) << c.request;
}

TEST(RedirectQueryParse, TakesTheFourKeysAndDecodesTheirValues) {
    struct Case {
        std::string target;
        // The fields stand in the order code, state, ticket, error. A missing key gives nullopt,
        // while a key with nothing after its equals sign gives an empty string.
        RedirectQuery query;
    };
    // A bare plus becomes a space and %2B a plus, while broken escapes such as %zz or a cut-off %4
    // stay as written. Bytes that are not UTF-8 turn into U+FFFD, so %ff gives EF BF BD. Key names
    // are case-sensitive, the last of two equal keys wins, and only the first equals sign splits,
    // so state=a=b yields a=b.
    const Case cases[] = {
        {"/?code=abc&state=xyz", {"abc", "xyz", std::nullopt, std::nullopt}},
        {"/?code=a%2Bb+c%zz%4", {"a+b c%zz%4", std::nullopt, std::nullopt, std::nullopt}},
        {"/?code=%E4%BD%A0", {"\xE4\xBD\xA0", std::nullopt, std::nullopt, std::nullopt}},
        {"/?code=%ff", {"\xEF\xBF\xBD", std::nullopt, std::nullopt, std::nullopt}},
        {"/?CODE=a&code&x=1", {}},
        {"/?code=a&code=b", {"b", std::nullopt, std::nullopt, std::nullopt}},
        {"/?code=&state=s", {"", "s", std::nullopt, std::nullopt}},
        {"/?ticket=t1&error=x", {std::nullopt, std::nullopt, "t1", "x"}},
        {"/?error=access_denied&state=a=b", {std::nullopt, "a=b", std::nullopt, "access_denied"}},
        {"/callback", {}},
        {"/path?&&code=z&", {"z", std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_redirect_query(c.target), c.query) << c.target;
}

TEST(AnswerPage, IsTheFixedDocumentWithItsLengthInBytes) {
    const std::string body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width,initial-scale=1\"><title>Quillfen</title></head><body "
        "style=\"font-family:system-ui,sans-serif;display:flex;align-items:center;justify-content:center;"
        "height:100vh;margin:0;color:#111\"><p style=\"font-size:1rem\">Authorization received. Return to "
        "Quillfen to finish signing in.</p></body></html>";
    EXPECT_EQ(loopback_page_response("en", AnswerPage::Handoff),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);

    // Chinese characters take several bytes each in UTF-8, so a Content-Length counted in
    // characters would come out too small here.
    const std::string zh = loopback_page_response("zh-CN", AnswerPage::Failed);
    const std::string text = lookup_translation("zh-CN", "signin.browser_failed");
    // The 4 skips the blank line that ends the headers, leaving the body alone.
    const std::string zh_body = zh.substr(zh.find("\r\n\r\n") + 4);
    EXPECT_NE(zh_body.find(text), std::string::npos);
    EXPECT_NE(zh.find("Content-Length: " + std::to_string(zh_body.size()) + "\r\n"), std::string::npos);
}

TEST(AnswerPage, EscapesMarkupButLeavesEveryCatalogsTextAsItIs) {
    EXPECT_EQ(escape_html_text(R"(<a href="x">&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
    for (std::string_view locale : SUPPORTED_UI_LOCALES) {
        for (auto [key, page] : {std::pair{"signin.browser_handoff", AnswerPage::Handoff},
                                 std::pair{"signin.browser_failed", AnswerPage::Failed}}) {
            const std::string text = lookup_translation(locale, key);
            // Catalog texts must hold nothing that needs escaping. The search below includes the
            // end of the opening tag and the closing tag, so the text has to fill the paragraph
            // exactly.
            EXPECT_EQ(escape_html_text(text), text) << locale << " " << key;
            EXPECT_NE(loopback_page_response(locale, page).find(">" + text + "</p>"), std::string::npos) << locale;
        }
    }
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("openid email profile"), "openid%20email%20profile");
    EXPECT_EQ(percent_encode("http://127.0.0.1:53124"), "http%3A%2F%2F127.0.0.1%3A53124");
    // Bytes are encoded one by one with upper-case digits, so a three-byte character becomes three
    // escapes.
    EXPECT_EQ(percent_encode("Az09-._~+/?&=\xE4\xBD\xA0"), "Az09-._~%2B%2F%3F%26%3D%E4%BD%A0");
}

TEST(RandomHexToken, IsTwoVersion4UuidsInLowerCaseHex) {
    auto a = random_hex_token();
    auto b = random_hex_token();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(*a, *b);
    ASSERT_EQ(a->size(), 64u);
    for (char c : *a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *a;
    // Each UUID fills 32 digits without dashes, so they begin at 0 and 32. Digit 12 of a UUID is
    // its version, and digit 16 carries the variant bits, which allow only 8, 9, a or b.
    for (std::size_t half : {0u, 32u}) {
        EXPECT_EQ((*a)[half + 12], '4') << *a;
        EXPECT_NE(std::string_view("89ab").find((*a)[half + 16]), std::string_view::npos) << *a;
    }
    // When the random source fails, the caller gets an error and no token.
    fail_next_random_draws_for_test(1);
    EXPECT_FALSE(random_hex_token().has_value());
}

TEST(BrowserAddress, IsAnHttpsAddressWithAHostAndNothingThatCouldSplitOrDisguiseIt) {
    struct Case {
        std::string address;
        bool ok;
    };
    // The scheme is compared without regard to case. A user part is refused, as are spaces,
    // control characters and bytes beyond ASCII, wherever they stand. A backslash is refused too,
    // since URL parsers disagree on whether it ends the host. A colon after the host needs a port
    // number that is in range.
    const Case cases[] = {
        {"https://appleid.example.com/auth/authorize?client_id=x&state=y", true},
        {"HTTPS://host.example", true},
        {"https://127.0.0.1:8443/o/oauth2/v2/auth?x=%20", true},
        {"https://[::1]:8443/p", true},
        {"http://host.example/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"https:///path", false},
        {"https://:443/", false},
        {"https://user@host.example/", false},
        {"https://host.example\\@evil.example/", false},
        {"https://host.example/a b", false},
        {"https://host.example/a\tb", false},
        {"https://host.example/\n", false},
        {"https://host.example/\x7F", false},
        {"https://host.example/\xC2\xA0", false},
        {" https://host.example/", false},
        {"https://host.example:/", false},
        {"https://host.example:99999999/", false},
        {"https://[::1/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_browser_address(c.address), c.ok) << c.address;
}

TEST(PendingAuthUrl, OpensOnlyBrowserAddressesAndANewerSignInOrTheProgramsEndStopsTheOneWaiting) {
    FakeUrlOpener opener;
    const std::string a = "https://a.example/auth?state=1";
    const std::string b = "https://b.example/auth?state=2";
    // Each stop source stands for one sign-in: passing the same one again continues that sign-in,
    // and passing another one asks the earlier to stop.
    const std::stop_source first, second;

    // A refused address is neither opened nor remembered as pending.
    EXPECT_EQ(open_auth_browser(opener, "http://a.example/", first).error(),
              SignInError(SignInKey{"error.signin_rejected"}));
    EXPECT_TRUE(opener.opened().empty());
    EXPECT_EQ(pending_auth_address(), std::nullopt);

    ASSERT_TRUE(open_auth_browser(opener, a, first).has_value());
    ASSERT_TRUE(open_auth_browser(opener, a, first).has_value());  // the same sign-in again
    EXPECT_FALSE(first.stop_requested());
    ASSERT_TRUE(open_auth_browser(opener, b, second).has_value());  // a newer sign-in
    EXPECT_TRUE(first.stop_requested());
    EXPECT_FALSE(second.stop_requested());
    EXPECT_EQ(opener.opened(), (std::vector<std::string>{a, a, b}));
    clear_pending_auth_url(first);  // the first one ends: the newer one's address stays
    EXPECT_EQ(pending_auth_address(), b);
    stop_pending_sign_in();  // the program's end
    EXPECT_TRUE(second.stop_requested());
    clear_pending_auth_url(second);
    EXPECT_EQ(pending_auth_address(), std::nullopt);
    stop_pending_sign_in();  // none pending: nothing to end

    const std::stop_source third;
    opener.fail_with("no handler");
    EXPECT_EQ(open_auth_browser(opener, a, third).error(), SignInError(SignInKey{"error.no_browser"}));
    EXPECT_EQ(pending_auth_address(), a);  // pending until the flow ends
    PENDING_AUTH_URL.poison_for_test();    // a poisoned lock is used all the same
    clear_pending_auth_url(third);
    PENDING_AUTH_URL.clear_poison_for_test();
    EXPECT_EQ(pending_auth_address(), std::nullopt);
}

TEST(SignInErrorText, IsTheKeyOrTheErrorsMessage) {
    const SignInError key = SignInKey{"error.signin_timeout"};
    EXPECT_EQ(sign_in_log_text(key), "error.signin_timeout");
    EXPECT_EQ(sign_in_message_key(key), "error.signin_timeout");
    // An AppError is logged by its own message, but the key shown to the user follows from its
    // kind, not from the code or status.
    AppError refused;
    refused.message = "code is wrong";
    refused.code = 1040005;
    refused.status = 400;
    refused.kind = ErrorKind::RequestNewCode;
    EXPECT_EQ(sign_in_log_text(SignInError(refused)), "code is wrong");
    EXPECT_EQ(sign_in_message_key(SignInError(refused)), "error.request_new_code");
}

// Every attempt to listen fails, so bind_loopback can never get a port. Its caller sees the
// sign-in key instead of the bind text.
class NoPorts final : public LoopbackNetwork {
public:
    Result<std::unique_ptr<LoopbackListener>> listen() override { return fail("bind: address in use"); }
};

TEST(BindLoopback, FailsWithTheNoPortKey) {
    NoPorts network;
    auto bound = bind_loopback(network);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error(), SignInError(SignInKey{"error.signin_no_port"}));
}

}  // namespace
}  // namespace qf
