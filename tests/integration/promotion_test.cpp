// Promotion codes against the service double: preview, the ticket, redemption and the
// ways each is refused.
#include "account/promotion.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "account/pending_redemptions.hpp"
#include "account/quota.hpp"
#include "account/session_store.hpp"
#include "account/sign_out.hpp"
#include "state/i18n.hpp"
#include "state/windows.hpp"
#include "support/double_app.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using test::DoubleJson;

// The tests use these two paths both to look up the requests the double recorded and to script its
// replies, so each must equal the path the client posts to.
constexpr const char* PREVIEW = "/api/v1/billing/promotion-codes/preview";
constexpr const char* REDEEM = "/api/v1/billing/promotion-codes/redeem";

// The fixture runs the real preview and redeem calls against a double of the service, with faked
// credentials, windows and account effects. Tickets and quota state live outside the fixture, so
// they are reset around each test; otherwise the exact counts from pending() would include an
// earlier test's tickets.
class Promotions : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes the framework skip the test body, though TearDown still runs.
        ASSERT_TRUE(d.started);
        reset_quota_module_for_test();
        // Registered with hyphens and capitals; the tests type it in other forms. The default
        // promotion is worth 100 credits for 30 days, which the first test expects literally.
        d.service.add_promotion("AB-CD-12", test::Promotion{});
    }
    void TearDown() override {
        clear_pending_redemptions();
        reset_quota_module_for_test();
    }

    // Stores a session the double issued for `email`, as a sign-in would.
    Session sign_in_as(const std::string& email) {
        // The store holds one session, so the latest call decides who is signed in. The double
        // goes on accepting sessions it issued earlier, which lets a test switch back by storing
        // the old one again.
        const test::IssuedSession issued = d.service.issue_session(email);
        Session session{issued.session_token, issued.client_id, issued.expires_at, issued.email, issued.user_id};
        EXPECT_TRUE(store_session(d.fake.credentials, session).has_value());
        return session;
    }
    std::string preview_ticket(std::string_view code) {
        // The helper returns a value, so it can't use ASSERT: a failed preview is recorded and
        // gives an empty ticket.
        auto answer = preview_promotion(*d.app, code);
        EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
        return answer ? (*answer)["ticket"].get<std::string>() : std::string();
    }
    // Returns a snapshot. The settings window must have been opened first, since its events are
    // read through the window.
    [[nodiscard]] std::vector<std::string> settings_events() { return d.fake.windows.window("settings")->page_events; }
    [[nodiscard]] std::size_t pending() { return PENDING_REDEMPTIONS.copy().size(); }

    // Declared before `d`, so the app data is set up before the app is built and outlives it.
    test::ScopedAppData appdata;
    test::DoubleApp d;
};

TEST_F(Promotions, ACodeIsPreviewedAsTypedAndRedeemedNormalizedUnderItsTicket) {
    const Session ann = sign_in_as("ann@example.com");
    show_settings_window(*d.app, std::nullopt);

    // The trailing bytes are U+3000, the ideographic space, so trimming has to go beyond ASCII
    // blanks. Case and hyphens inside the code stay as typed.
    auto answer = preview_promotion(*d.app, " \t ab-cd-12 \xE3\x80\x80");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const std::string ticket = (*answer)["ticket"];
    // The shape of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9,
    // a or b.
    EXPECT_TRUE(std::regex_match(ticket, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // Comparing the whole text also shows that nothing else of the reply, such as next_action, is
    // passed on.
    EXPECT_EQ(dump_compact(*answer),
              R"({"effects":[{"credits":100,"expires_after_days":30,"kind":"bonus_credits"}],"ticket":")" + ticket +
                  "\"}");
    auto previews = d.service.requests_to(PREVIEW);
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0].body, R"({"code":"ab-cd-12","distribution_channel":"test","platform":"windows"})");
    EXPECT_EQ(previews[0].header("Authorization"), "Bearer " + ann.session_token);
    EXPECT_EQ(previews[0].header("X-Client-ID"), ann.client_id);
    EXPECT_FALSE(previews[0].header("Idempotency-Key").has_value());
    // Normalizing drops the hyphens and raises the case: "ab-cd-12" is kept as "ABCD12", the form
    // the redemption sends.
    EXPECT_EQ(PENDING_REDEMPTIONS.copy().find(ticket)->code, "ABCD12");

    // Confirmed twice: the same key both times, and the double applies the code once.
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(redeem_promotion(*d.app, ticket).has_value()) << i;
        auto redeems = d.service.requests_to(REDEEM);
        ASSERT_EQ(redeems.size(), static_cast<std::size_t>(i));
        EXPECT_EQ(redeems.back().body, R"({"code":"ABCD12","distribution_channel":"test","platform":"windows"})");
        EXPECT_EQ(redeems.back().header("Idempotency-Key"), ticket);
        EXPECT_EQ(redeems.back().header("Authorization"), "Bearer " + ann.session_token);
    }
    // 100 and not 200: the second request carried the same key.
    EXPECT_EQ(d.service.stats("ann@example.com")["bonus_credits_remaining"], 100);
    // The repeat also counts as a success, so the page and the tray are told twice.
    EXPECT_EQ(settings_events(), (std::vector<std::string>{"quota-changed", "quota-changed"}));
    EXPECT_EQ(d.fake.account_effects.calls(),
              (std::vector<std::string>{"tray quota " + ann.user_id, "tray quota " + ann.user_id}));
    EXPECT_EQ(pending(), 1u);  // a redeemed ticket stays, so a retry sends the same key
}

TEST_F(Promotions, OneTicketPerNormalizedCodeAndSession) {
    sign_in_as("ann@example.com");
    // "abcd12" and "AB-CD-12" both normalize to "ABCD12", so the second preview returns the first
    // one's ticket.
    const std::string first = preview_ticket("abcd12");
    EXPECT_EQ(preview_ticket("AB-CD-12"), first);
    EXPECT_EQ(pending(), 1u);
    sign_in_as("bob@example.com");
    // The same code under another session gets its own ticket, and the earlier one is kept beside
    // it.
    EXPECT_NE(preview_ticket("ab-cd-12"), first);
    EXPECT_EQ(pending(), 2u);
}

TEST_F(Promotions, ATrimmedCodeOfOneTo128BytesIsSentAndNothingElse) {
    const std::string e_acute = "\xC3\xA9";
    std::string code_128;
    // 64 letters of two bytes each make 128 bytes: the limit counts bytes, not characters.
    for (int i = 0; i < 64; ++i) code_128 += e_acute;
    // Refused before anything else: no session is needed to be told.
    for (const std::string& bad : {std::string(" \t\xE3\x80\x80"), std::string(), code_128 + "a", std::string("a\xFF")}) {
        EXPECT_EQ(preview_promotion(*d.app, bad).error(), t("error.fix_request"));
    }
    // At exactly 128 bytes the code passes the length check and gets as far as the missing
    // session.
    EXPECT_EQ(preview_promotion(*d.app, code_128).error(), t("error.not_signed_in"));
    EXPECT_TRUE(d.service.requests().empty());

    sign_in_as("ann@example.com");
    // With its blanks the text is 132 bytes, so the length is measured after trimming. The double
    // doesn't know this code, hence the refusal.
    EXPECT_EQ(preview_promotion(*d.app, "  " + code_128 + "  ").error(), t("promotion.unavailable"));
    auto previews = d.service.requests_to(PREVIEW);
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0].json()["code"], code_128);
    EXPECT_EQ(preview_promotion(*d.app, code_128 + "a").error(), t("error.fix_request"));
    EXPECT_EQ(d.service.requests_to(PREVIEW).size(), 1u);
}

TEST_F(Promotions, PreviewsTheDesktopMayNotRedeemAreRefusedWithoutATicket) {
    sign_in_as("ann@example.com");
    struct Case {
        const char* name;
        test::Reply reply;
        const char* key;
    };
    // Wraps the data in a success envelope, so a refusal must come from the client's reading of
    // the data.
    auto data = [](DoubleJson j) {
        test::Reply r;
        r.code = 0;
        r.data = std::move(j);
        return r;
    };
    const DoubleJson good = {{"kind", "bonus_credits"}, {"credits", 100}, {"expires_after_days", 30}};
    // One bad effect spoils the whole preview, even beside a good one. A missing next_action is a
    // malformed reply (generic), while an effect without its days is an unexpected promotion.
    const Case cases[] = {
        {"not applicable, other action",
         data({{"applicable", false}, {"effects", DoubleJson::array({good})}, {"next_action", "checkout"}}), "promotion.unavailable"},
        {"another kind", data({{"applicable", true},
               {"effects", DoubleJson::array({good, DoubleJson{{"kind", "plan"}}})},
               {"next_action", "ss_redeem"}}),
         "promotion.unsupported"},
        {"no effects", data({{"applicable", true}, {"effects", DoubleJson::array()}, {"next_action", "ss_redeem"}}),
         "promotion.unexpected"},
        {"no days", data({{"applicable", true},
                          {"effects", DoubleJson::array({DoubleJson{{"kind", "bonus_credits"}, {"credits", 100}}})},
                          {"next_action", "ss_redeem"}}),
         "promotion.unexpected"},
        {"no next_action", data({{"applicable", true}, {"effects", DoubleJson::array({good})}}), "error.generic"},
        {"a member twice",
         test::Reply::raw(R"({"code":0,"data":{"applicable":true,"applicable":true,"effects":[],"next_action":"ss_redeem"}})"),
         "error.generic"},
        {"a promotion error", test::Reply::error(5042202), "promotion.unsupported"},
        {"an area-5 code the table lacks", [] {
             test::Reply r = test::Reply::error(5040401);
             r.status = 404;
             return r;
         }(), "error.bad_request"},
        {"no reply", test::Reply::with_fault(test::Fault::CutBeforeReply), "error.network"},
    };
    for (const auto& c : cases) {
        d.service.script("POST", PREVIEW, c.reply);
        EXPECT_EQ(preview_promotion(*d.app, "ab-cd-12").error(), t(c.key)) << c.name;
    }
    EXPECT_EQ(pending(), 0u);
    // None of these refusals signs the user out.
    EXPECT_TRUE(load_valid_session(d.fake.credentials).has_value());
}

TEST_F(Promotions, AnUnknownTicketIsAConflictEvenSignedOut) {
    // The ticket is looked up before the session: signed out, the answer is still a conflict and
    // not "not signed in".
    EXPECT_EQ(redeem_promotion(*d.app, "no-such-ticket").error(), t("promotion.conflict"));
    sign_in_as("ann@example.com");
    const std::string ticket = preview_ticket("ab-cd-12");
    // Unlike a typed code, a ticket isn't trimmed; it must match exactly.
    EXPECT_EQ(redeem_promotion(*d.app, " " + ticket).error(), t("promotion.conflict"));
    EXPECT_TRUE(d.service.requests_to(REDEEM).empty());
}

TEST_F(Promotions, ARedemptionAfterAnAccountSwitchIsRefused) {
    const Session ann = sign_in_as("ann@example.com");
    const std::string ticket = preview_ticket("ab-cd-12");
    const Session bob = sign_in_as("bob@example.com");
    // The ticket is bound to Ann's session, so the mismatch is found locally and no request is
    // sent.
    EXPECT_EQ(redeem_promotion(*d.app, ticket).error(), t("error.reauthenticate"));
    EXPECT_TRUE(d.service.requests_to(REDEEM).empty());
    EXPECT_EQ(load_session(d.fake.credentials), bob);  // the other account stays signed in
    EXPECT_TRUE(d.fake.account_effects.calls().empty());

    // Back to the session that previewed it, the ticket is good again.
    ASSERT_TRUE(store_session(d.fake.credentials, ann).has_value());
    // The refused attempt didn't use the ticket up.
    EXPECT_TRUE(redeem_promotion(*d.app, ticket).has_value());
}

TEST_F(Promotions, SigningOutForgetsEveryTicket) {
    sign_in_as("ann@example.com");
    const std::string ticket = preview_ticket("ab-cd-12");
    ASSERT_TRUE(sign_out_session(*d.app).has_value());
    EXPECT_EQ(pending(), 0u);
    sign_in_as("ann@example.com");
    // A conflict, where a ticket kept from the old session would have asked to reauthenticate:
    // this tells forgetting from a mere mismatch.
    EXPECT_EQ(redeem_promotion(*d.app, ticket).error(), t("promotion.conflict"));
    EXPECT_TRUE(d.service.requests_to(REDEEM).empty());
}

TEST_F(Promotions, ARefusedSessionEndsAndOpensTheSignIn) {
    const Session ann = sign_in_as("ann@example.com");
    const std::string ticket = preview_ticket("ab-cd-12");
    // Only the double forgets the session; it is still stored locally, so the redemption is sent
    // and refused by the service.
    d.service.revoke(ann.session_token);
    EXPECT_EQ(redeem_promotion(*d.app, ticket).error(), t("error.reauthenticate"));
    EXPECT_FALSE(load_session(d.fake.credentials).has_value());
    EXPECT_EQ(pending(), 0u);
    // The exact list also shows that no quota update is made for a failed redemption.
    EXPECT_EQ(d.fake.account_effects.calls(), (std::vector<std::string>{"tray account rows", "phase not-signed-in"}));
    EXPECT_TRUE(d.fake.windows.window_exists(SIGNIN_LABEL));

    // A preview refused the same way (1040102) ends the next session too.
    ASSERT_TRUE(d.fake.windows.close(SIGNIN_LABEL).has_value());
    const Session bob = sign_in_as("bob@example.com");
    d.service.revoke(bob.session_token);
    EXPECT_EQ(preview_promotion(*d.app, "ab-cd-12").error(), t("error.reauthenticate"));
    // Bob's token on the last request shows that the service refused it, not a local check.
    EXPECT_EQ(d.service.requests_to(PREVIEW).back().header("Authorization"), "Bearer " + bob.session_token);
    EXPECT_FALSE(load_session(d.fake.credentials).has_value());
    EXPECT_TRUE(d.fake.windows.window_exists(SIGNIN_LABEL));
}

}  // namespace
}  // namespace qf
