/*
 * Follows a promotion code from typed text to the message shown. The code is normalized, a preview
 * reply is judged, requests are built for the preview and redeem steps, and failures are turned
 * into translated text. Both steps depend on the global PENDING_REDEMPTIONS table, which is also
 * emptied when a refused session is ended. The fixture tests run on a FakeApp, whose credentials,
 * windows and account effects show what a failure changed besides its message.
 */
#include "account/promotion.hpp"

#include <gtest/gtest.h>

#include "account/pending_redemptions.hpp"
#include "account/quota.hpp"
#include "base/build_config.hpp"
#include "state/i18n.hpp"
#include "state/windows.hpp"
#include "support/fake_app.hpp"

namespace qf {
namespace {

// Only two things change: hyphen-minus characters are dropped and ASCII letters become upper case.
// Other bytes pass through, so the result can still be a code the server rejects, and input made
// of hyphens alone gives an empty string instead of an error.
TEST(PromotionCode, Normalization) {
    struct Case {
        const char* typed;
        const char* normalized;
    };
    // The literals with hex escapes are split in two on purpose. A hex escape takes in as many hex
    // digits as follow, so \x93 directly before "cd" would swallow the c and the d.
    const Case cases[] = {
        {"ab-cd-12", "ABCD12"},
        {"AB-CD-12", "ABCD12"},
        {"abcd12", "ABCD12"},
        {"--a--", "A"},
        {"ab cd", "AB CD"},              // inner blanks stay
        {"ab\xE2\x80\x93" "cd", "AB\xE2\x80\x93" "CD"},  // an en dash is not a hyphen-minus
        {"\xC3\xA9t\xC3\xA9-z", "\xC3\xA9T\xC3\xA9Z"},  // only ASCII letters change case
        {"\xEF\xBD\x81", "\xEF\xBD\x81"},  // a full-width a stays
        {"-", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_promotion_code(c.typed), c.normalized) << c.typed;
}

// The order of the rules decides the message when several fail: first applicability, then the
// action and the kinds of effect, then missing effects or amounts that are not positive. No key
// means the code can be redeemed.
TEST(PromotionPreview, JudgingTakesTheFirstRuleThatApplies) {
    const Effect good{"bonus_credits", 100, 30};
    struct Case {
        const char* name;
        Preview preview;
        std::optional<std::string_view> key;
    };
    // Several rows break two rules at once to pin that order. Zero credits next to an effect of
    // kind "x" gives promotion.unsupported, for example, because the kinds of all effects are
    // checked before any amount. The action is compared exactly, so a different case or a trailing
    // blank makes it unsupported.
    const Case cases[] = {
        {"redeemable", {true, {good}, "ss_redeem"}, std::nullopt},
        {"two good effects", {true, {good, {"bonus_credits", 1, 1}}, "ss_redeem"}, std::nullopt},
        {"not applicable wins over the action", {false, {good}, "checkout"}, "promotion.unavailable"},
        {"not applicable wins over no effects", {false, {}, "ss_redeem"}, "promotion.unavailable"},
        {"another action", {true, {good}, "checkout"}, "promotion.unsupported"},
        {"the action by case", {true, {good}, "SS_REDEEM"}, "promotion.unsupported"},
        {"the action with a blank", {true, {good}, "ss_redeem "}, "promotion.unsupported"},
        {"another kind beside a good one", {true, {good, {"subscription", 100, 30}}, "ss_redeem"},
         "promotion.unsupported"},
        {"another kind wins over zero credits", {true, {{"bonus_credits", 0, 30}, {"x", 1, 1}}, "ss_redeem"},
         "promotion.unsupported"},
        {"no effects", {true, {}, "ss_redeem"}, "promotion.unexpected"},
        {"no days", {true, {{"bonus_credits", 100, 0}}, "ss_redeem"}, "promotion.unexpected"},
        {"no credits", {true, {{"bonus_credits", 0, 30}}, "ss_redeem"}, "promotion.unexpected"},
        {"negative credits", {true, {good, {"bonus_credits", -5, 30}}, "ss_redeem"}, "promotion.unexpected"},
    };
    for (const auto& c : cases) EXPECT_EQ(judge_preview(c.preview), c.key) << c.name;
}

// The quota module and the pending redemptions are global and outlast a test, so they are cleaned
// up here, while the FakeApp is new for each test.
class PromotionOnFakes : public ::testing::Test {
protected:
    void SetUp() override { reset_quota_module_for_test(); }
    void TearDown() override {
        reset_quota_module_for_test();
        clear_pending_redemptions();
    }
    // The expiry is in Unix seconds. 4102444800 is the start of the year 2100 in UTC, so this
    // session counts as valid.
    const Session session{"tok-1", "cid-1", 4102444800, "a@example.com", "u1"};
    test::FakeApp fake;
};

TEST_F(PromotionOnFakes, TheRequestNamesTheChannelByTheApiBase) {
    // The base must equal the production address exactly. Even a trailing slash makes the channel
    // "test", which the second row pins.
    for (const auto& [base, channel] : {std::pair<std::string, std::string>{build::PRODUCTION_API_BASE_URL, "quillfen"},
                                        {std::string(build::PRODUCTION_API_BASE_URL) + "/", "test"},
                                        {"https://staging.example", "test"}}) {
        const Api api(fake.http, base);
        EXPECT_EQ(distribution_channel(api), channel) << base;
        auto prepared = promotion_request(api, session, PromotionAction::Redeem, "ABCD12", "the-ticket");
        ASSERT_TRUE(prepared.has_value());
        EXPECT_EQ(prepared->request.url, base + "/api/v1/billing/promotion-codes/redeem");
        // The body is compared as text, so the order of its members matters as well as their
        // values.
        EXPECT_EQ(prepared->request.json_body,
                  R"({"code":"ABCD12","distribution_channel":")" + channel + R"(","platform":"windows"})");
        // The ticket travels as the Idempotency-Key, so sending the same ticket again marks the
        // request as a repeat of one redemption and not a new one.
        EXPECT_EQ(prepared->request.headers,
                  (std::vector<HttpHeader>{{"Authorization", "Bearer tok-1"},
                                           {"X-Client-ID", "cid-1"},
                                           {"Idempotency-Key", "the-ticket"}}));
    }
    auto preview = promotion_request(fake.api, session, PromotionAction::Preview, "ab-cd");
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->request.url, "https://service.test/api/v1/billing/promotion-codes/preview");
    EXPECT_EQ(preview->request.headers.size(), 2u);  // no idempotency key
}

TEST_F(PromotionOnFakes, RequestsRunOnTheirOwnTwentySecondClient) {
    // preview_promotion is given no session, so it depends on the one in the credential store.
    ASSERT_TRUE(store_session(fake.credentials, session).has_value());
    fake.http.respond_with([](const HttpRequest&) -> Result<HttpResponse, HttpError> {
        return HttpResponse{200, {}, R"({"code":0,"data":{"applicable":false,"effects":[],"next_action":""}})"};
    });
    // The reply is a success by both status and code. The error arises afterwards, when the
    // preview is judged and applicable turns out to be false.
    EXPECT_EQ(preview_promotion(fake.app, "abc").error(), t("promotion.unavailable"));
    ASSERT_EQ(fake.http.sent().size(), 1u);
    EXPECT_EQ(fake.http.sent()[0].time_limit, std::chrono::milliseconds(20'000));

    fake.http.fail_clients("no TLS library");
    auto failed = promotion_request(fake.api, session, PromotionAction::Preview, "abc");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "promotion client");  // the builder's text is dropped
    // A client that cannot be built leaves code and status at 0, and that pair maps to the network
    // message.
    EXPECT_EQ(preview_promotion(fake.app, "abc").error(), t("error.network"));
}

// The code is looked up in the promotion table first, and the general mapping is used only when it
// is not there. That is why 5040901 gives the promotion's own conflict text while 5040401 falls
// through to error.bad_request.
TEST_F(PromotionOnFakes, ErrorKeysComeFromThePromotionTableFirst) {
    struct Case {
        std::int32_t code;
        std::uint16_t status;
        ErrorKind kind;
        const char* key;
    };
    // The last two rows differ only in status: with no code, status 0 means that no reply came and
    // gives the network text, while status 200 gives the generic one.
    const Case cases[] = {
        {5040001, 400, ErrorKind::Transport, "error.fix_request"},
        {5040901, 409, ErrorKind::Transport, "promotion.conflict"},
        {5042201, 422, ErrorKind::Transport, "promotion.unavailable"},
        {5042202, 422, ErrorKind::Transport, "promotion.unsupported"},
        {5042901, 429, ErrorKind::Transport, "error.wait_before_retry"},
        {5050001, 500, ErrorKind::Transport, "error.retry_later"},
        {5050301, 503, ErrorKind::Transport, "error.retry_later"},
        {5040401, 404, ErrorKind::Transport, "error.bad_request"},  // area 5, not in the table
        {1042902, 429, ErrorKind::WaitBeforeRetry, "error.wait_before_retry"},
        {0, 0, ErrorKind::Transport, "error.network"},
        {0, 200, ErrorKind::Transport, "error.generic"},
    };
    for (const auto& c : cases) {
        AppError error;
        error.code = c.code;
        error.status = c.status;
        error.kind = c.kind;
        EXPECT_EQ(promotion_error_key(fake.app, "tok-1", error), t(c.key)) << c.code;
    }
    // Looking up a message must leave the account alone unless the session itself was refused.
    EXPECT_TRUE(fake.account_effects.calls().empty());
}

// What decides is whether the stored token is still the one the request carried. A check for
// validity would skip an expired session and leave it in the store.
TEST_F(PromotionOnFakes, ARefusedSessionIsEndedWhenStillStoredEvenIfExpired) {
    AppError refused;
    refused.code = 1040104;
    refused.status = 401;
    refused.kind = ErrorKind::Reauthenticate;

    // Expired while the request was out: still the refused token, so still ended.
    Session expired = session;
    expired.expires_at = 1;
    ASSERT_TRUE(store_session(fake.credentials, expired).has_value());
    {
        // Locked in a block of its own, because promotion_error_key empties this table and must
        // not find it still held by the test. The ticket gives the table an entry, so that the
        // size of 0 below means something.
        auto table = PENDING_REDEMPTIONS.lock();
        ASSERT_TRUE(table->ticket_for("ABCD12", "tok-1").has_value());
    }
    EXPECT_EQ(promotion_error_key(fake.app, "tok-1", refused), t("error.reauthenticate"));
    EXPECT_FALSE(load_session(fake.credentials).has_value());
    EXPECT_EQ(PENDING_REDEMPTIONS.copy().size(), 0u);
    // The order is part of the check: the tray rows are refreshed before the phase changes.
    EXPECT_EQ(fake.account_effects.calls(), (std::vector<std::string>{"tray account rows", "phase not-signed-in"}));
    EXPECT_TRUE(fake.windows.window_exists(SIGNIN_LABEL));
}

// The request went out with tok-1 and the user has signed in again since. Ending the session on
// this late refusal would sign out tok-2, which the server never refused.
TEST_F(PromotionOnFakes, ARefusalOfAnEarlierTokenOnlyGivesTheMessage) {
    Session renewed = session;
    renewed.session_token = "tok-2";
    ASSERT_TRUE(store_session(fake.credentials, renewed).has_value());
    AppError refused;
    refused.code = 1040102;
    refused.status = 401;
    refused.kind = ErrorKind::Reauthenticate;
    EXPECT_EQ(promotion_error_key(fake.app, "tok-1", refused), t("error.reauthenticate"));
    EXPECT_EQ(load_session(fake.credentials)->session_token, "tok-2");
    EXPECT_TRUE(fake.account_effects.calls().empty());
    EXPECT_FALSE(fake.windows.window_exists(SIGNIN_LABEL));
}

TEST_F(PromotionOnFakes, APoisonedTableRefusesBothSteps) {
    ASSERT_TRUE(store_session(fake.credentials, session).has_value());
    fake.http.respond_with([](const HttpRequest&) -> Result<HttpResponse, HttpError> {
        return HttpResponse{200, {}, R"({"code":0,"data":{"applicable":true,"next_action":"ss_redeem",
            "effects":[{"kind":"bonus_credits","credits":5,"expires_after_days":2}]}})"};
    });
    // From here a lock on the table fails. The reply above is redeemable, so the error from the
    // preview can only come from the table.
    PENDING_REDEMPTIONS.poison_for_test();
    EXPECT_EQ(preview_promotion(fake.app, "abc").error(), t("error.generic"));
    // Redeeming needs the table before it sends anything, whereas the preview turns to it after
    // its reply. Hence one request in total.
    EXPECT_EQ(redeem_promotion(fake.app, "any").error(), t("error.generic"));
    // The table is global, so poison left on it would reach the fixture's cleanup and the tests
    // that follow.
    PENDING_REDEMPTIONS.clear_poison_for_test();
    EXPECT_EQ(fake.http.sent().size(), 1u);  // the redemption sent nothing
}

}  // namespace
}  // namespace qf
