// A diagnostic report sends the log as it is: so every flow that writes the log runs here
// against the service double, succeeding and failing, and then the reports the double
// received are searched for every token, code, ticket, address, client id and dictated
// text those flows handled.
#include <gtest/gtest.h>

#include <set>

#include "account/pending_redemptions.hpp"
#include "account/promotion.hpp"
#include "account/quota.hpp"
#include "account/report.hpp"
#include "account/session_renewal.hpp"
#include "account/session_store.hpp"
#include "account/sign_in/email_sign_in.hpp"
#include "account/sign_out.hpp"
#include "base/crypto.hpp"
#include "platform/fake/registry.hpp"
#include "platform/fake/startup_task.hpp"
#include "paste/inject.hpp"
#include "round/live_round.hpp"
#include "round/round_state.hpp"
#include "state/history.hpp"
#include "state/i18n.hpp"
#include "support/double_app.hpp"
#include "support/eventually.hpp"
#include "support/test_support.hpp"
#include "upload/polish_upload.hpp"
#include "upload/request_in_flight.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// New to each run: the log file outlives it.
std::string fresh(std::string_view prefix) { return std::string(prefix) + random_uuid_v4_hex().value().substr(0, 12); }

TEST(ReportSecrets, NoReportCarriesWhatTheFlowsBeforeItHandled) {
    test::ScopedAppData appdata;
    test::DoubleApp d;
    ASSERT_TRUE(d.started);
    reset_quota_module_for_test();
    FakeRegistry registry;
    FakeStartupTaskApi startup_tasks;
    const AutostartServices autostart{InstallKind::Plain, registry, startup_tasks};
    std::set<std::string> secrets;
    auto hud_idle = [&] {
        auto state = d.fake.round_state.lock();
        return state->phase == Phase::Idle;
    };
    auto keep_session = [&] {
        if (auto s = load_session(d.fake.credentials)) secrets.insert(s->session_token);
    };

    // Sign-in by e-mail code: a wrong code, then the right one; a renewal.
    const std::string email = fresh("secret-") + "@example.com";
    secrets.insert(email);
    auto sign_in_by_code = [&] {
        ASSERT_TRUE(send_code(*d.app, email).has_value());
        ASSERT_TRUE(sign_in(*d.app, email, d.service.last_code(email).value_or("")).has_value());
        keep_session();
    };
    ASSERT_TRUE(send_code(*d.app, email).has_value());
    ASSERT_FALSE(sign_in(*d.app, email, fresh("w")).has_value());
    ASSERT_TRUE(sign_in(*d.app, email, d.service.last_code(email).value_or("")).has_value());
    keep_session();
    renew_session_task(*d.app, load_session(d.fake.credentials).value());
    keep_session();
    const std::string user_id = load_session(d.fake.credentials).value().user_id;

    // Promotions: a preview and two confirmations, an unknown code, then a redemption the
    // service refuses the session for, which ends it.
    const std::string code = fresh("pr");
    secrets.insert(code);
    secrets.insert(normalize_promotion_code(code));
    d.service.add_promotion(code, test::Promotion{});
    auto preview = preview_promotion(*d.app, "  " + code + " ");
    ASSERT_TRUE(preview.has_value()) << preview.error();
    const std::string ticket = (*preview)["ticket"];
    ASSERT_TRUE(redeem_promotion(*d.app, ticket).has_value());
    ASSERT_TRUE(redeem_promotion(*d.app, ticket).has_value());
    const std::string unknown = fresh("nope");
    secrets.insert(unknown);
    ASSERT_FALSE(preview_promotion(*d.app, unknown).has_value());
    ASSERT_TRUE(preview_promotion(*d.app, code).has_value());
    d.service.revoke(load_session(d.fake.credentials).value().session_token);
    ASSERT_FALSE(redeem_promotion(*d.app, ticket).has_value());
    ASSERT_FALSE(load_session(d.fake.credentials).has_value());

    // The round's HUD paths and the history a round writes, with dictated text.
    sign_in_by_code();
    WindowOptions hud;
    hud.label = std::string(HUD_LABEL);
    hud.page = "index.html";
    hud.inner_size = HUD_SIZE;
    hud.visible = false;
    ASSERT_TRUE(d.fake.windows.create_window(hud).has_value());
    const std::string dictated = fresh("dictated words ");
    secrets.insert(dictated);
    set_phase(*d.app, Phase::Listening, "");
    hud_show(*d.app);
    (void)round_in_flight(*d.app);
    (void)end_live_round(*d.app);
    ASSERT_TRUE(add_history_record(Record{fresh("id"), unix_now_secs(), dictated, true}, HistoryRetention::Forever,
                                   user_id)
                    .has_value());
    ASSERT_TRUE(add_history_record(Record{fresh("id"), unix_now_secs(), dictated, false},
                                   HistoryRetention::Forever, "another-account")
                    .has_value());
    fail_round(*d.app, t("error.no_audio"), "no speech in the recording", 0ms);
    ASSERT_TRUE(test::eventually(hud_idle, "the HUD reset"));
    show_out_of_credits(*d.app, QuotaOutlook{OutlookKind::Hours, 3}, 0ms);
    ASSERT_TRUE(test::eventually(hud_idle, "the HUD reset"));

    // A recording uploaded, its first reply never coming (so it is sent again), and its text
    // pasted: first over a clipboard that cannot be read, then over the user's own text,
    // which comes back after the paste.
    const std::string polished = fresh("polished words ");
    const std::string users_clipboard = fresh("the user's own clipboard ");
    secrets.insert(polished);
    secrets.insert(users_clipboard);
    d.service.set_polished(
        {{"polished_text", polished}, {"pipeline_latency_ms", 42}, {"detected_language", "en"}, {"scenario", "x"}});
    d.service.script("POST", std::string(POLISH_PATH), test::Reply::with_fault(test::Fault::Hang));
    PolishConfig quick;
    quick.response_grace = 300ms;
    quick.pacing_rate_bytes_per_sec = 1'000'000;
    quick.watch_interval = 20ms;
    const Session signed_in = load_session(d.fake.credentials).value();
    const PolishRequest upload{d.api->url(POLISH_PATH), signed_in.session_token, signed_in.client_id,
                               new_request_id().value(),  "source", std::make_shared<const std::string>(32'000, '\x11'),
                               "audio.wav",               "audio/wav", AudioTrim::Client};
    auto polished_reply = run_polish_upload(*d.api, upload, log_polish_event, quick);
    ASSERT_TRUE(polished_reply.has_value()) << polished_reply.error().message;
    ASSERT_EQ(polished_reply->polished_text, polished);
    ASSERT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE));
    d.fake.clipboard.fail_reads(1, "the clipboard is busy");
    ASSERT_TRUE(d.fake.paster.inject_text([] {}, CommitIme::No, polished).has_value());
    d.fake.clipboard.user_copies_text(users_clipboard);
    ASSERT_TRUE(d.fake.paster.inject_text([] {}, CommitIme::No, polished).has_value());
    d.fake.paster.keeper().expire_cleanup_delay_for_test();
    ASSERT_TRUE(test::eventually([&] { return d.fake.clipboard.content().text == users_clipboard; },
                                 "the user's clipboard to come back"));

    // Sign-out, a sign-in again, and the reports: one signed in, one whose session the
    // service refuses (sent again without it), one signed out.
    ASSERT_TRUE(sign_out_session(*d.app).has_value());
    sign_in_by_code();
    ASSERT_TRUE(send_diagnostic_report(*d.app, autostart, "the HUD froze").has_value());
    d.service.revoke(load_session(d.fake.credentials).value().session_token);
    ASSERT_TRUE(send_diagnostic_report(*d.app, autostart, "").has_value());
    ASSERT_TRUE(remove_session_locked(d.fake.credentials).has_value());
    ASSERT_TRUE(send_diagnostic_report(*d.app, autostart, "").has_value());

    // What the requests carried.
    for (const auto& request : d.service.requests()) {
        for (const char* header : {"Authorization", "X-Client-ID", "Idempotency-Key"}) {
            if (auto value = request.header(header)) secrets.insert(value->substr(value->find(' ') + 1));
        }
        const auto body = request.json();
        if (!body.is_object()) continue;
        for (const char* key : {"verification_code", "code", "client_id", "email"}) {
            if (body.contains(key) && body[key].is_string()) secrets.insert(body[key].get<std::string>());
        }
    }
    secrets.erase("");
    // Tokens of three sign-ins and a renewal, two sign-in codes and a wrong one, the client
    // id, the ticket and the promotion codes were all handled.
    ASSERT_GE(secrets.size(), 13u);

    const auto reports = d.service.requests_to("/api/v1/diagnostic-reports");
    ASSERT_EQ(reports.size(), 4u);
    for (const auto& report : reports) {
        const std::string log = report.json()["log"].get<std::string>();
        // The flows above really reached the log the report sent.
        for (const char* line : {" email sign-in failed: code 1040005 ", " session renewed; now valid until ",
                                 " hud show\n", " history record dropped: ", " polish.no_response attempt=1 ",
                                 " clipboard not saved: the clipboard is busy\n", " diagnostic report: sending\n"}) {
            EXPECT_NE(log.find(line), std::string::npos) << line;
        }
        for (const std::string& secret : secrets) {
            EXPECT_EQ(report.body.find(secret), std::string::npos) << "a report holds " << secret;
        }
    }
    clear_pending_redemptions();
    reset_quota_module_for_test();
}

}  // namespace
}  // namespace qf
