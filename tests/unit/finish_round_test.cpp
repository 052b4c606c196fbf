#include "round/finish_round.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "account/quota.hpp"
#include "dictation/audio.hpp"
#include "dictation/vad.hpp"
#include "platform/fake/clock.hpp"
#include "program/program_account_effects.hpp"
#include "round/round_state.hpp"
#include "state/history.hpp"
#include "state/i18n.hpp"
#include "state/windows.hpp"
#include "support/audio_signals.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/round_fixture.hpp"
#include "upload/polish_upload.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

std::vector<float> speech() { return test::spoken_words_16k(); }

float peak_of(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (float x : samples) peak = std::max(peak, std::fabs(x));
    return peak;
}

HttpResponse envelope(std::uint16_t status, const std::string& body) { return HttpResponse{status, {}, body}; }

const std::string POLISHED = R"({"code":0,"data":{"polished_text":"Hello there.","pipeline_latency_ms":42,"scenario":"chat"}})";

class FinishRound : public ::testing::Test {
protected:
    void SetUp() override {
        f.fake.http.respond_with([this](const HttpRequest& request) -> Result<HttpResponse, HttpError> {
            if (before_reply) before_reply();
            (void)request;
            return reply;
        });
    }

    // A closed round of these samples, as close_round hands it over (the microphone is the
    // fake's silent one, still open).
    ClosedRound closed(std::vector<float> samples, std::uint32_t rate = 16000, std::uint16_t channels = 1) {
        auto capture = open_capture(f.fake.microphone, 60);
        EXPECT_TRUE(capture.has_value());
        ClosedRound round;
        round.peak = peak_of(samples);
        {
            auto buffer = capture->capture_buffer->lock();
            buffer->samples = std::move(samples);
            buffer->sample_rate = rate;
            buffer->channels = channels;
        }
        round.capture = std::move(*capture);
        round.settings = load_settings();
        round.round_id = f.round_id();
        return round;
    }

    void finish(ClosedRound round) { finish_round(f.app(), std::move(round), f.config); }

    // A round that started after the one under test closed.
    void start_newer_round() {
        auto state = f.fake.round_state.lock();
        state->round_id += 1;
    }

    // The talk key as the key service last reported it.
    void talk_key_down(bool down) {
        auto state = f.fake.round_state.lock();
        state->talk_key_down = down;
    }

    std::size_t requests() { return f.fake.http.sent().size(); }
    std::vector<Record> history() { return load_history(); }

    // Lines that begin with `prefix`.
    std::vector<std::string> lines_starting(std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& line : log.lines()) {
            if (line.starts_with(prefix)) out.push_back(line);
        }
        return out;
    }

    FakeMonotonicClock clock;  // moves only when a test moves it
    test::RoundFixture f;
    test::LogCapture log;
    Result<HttpResponse, HttpError> reply = envelope(200, POLISHED);
    std::function<void()> before_reply;
};

TEST_F(FinishRound, SpeechIsSentPastedKeptAndTheHudGoesBack) {
    UPLOAD_OGG_OPUS.store(false);
    set_phase(f.app(), Phase::Working, "");
    hud_show(f.app());
    finish(closed(speech()));

    ASSERT_EQ(requests(), 1u);
    const auto sent = f.fake.http.sent();
    const auto& form = sent[0].request.form;
    ASSERT_EQ(form.size(), 2u);
    EXPECT_EQ(form[0].name, "audio");
    EXPECT_EQ(form[0].file_name, "audio.wav");
    EXPECT_EQ(form[1].name, "target_language");
    EXPECT_EQ(f.fake.keyboard.events(), (std::vector<std::string>{"Control down", "click v", "Control up"}));
    EXPECT_EQ(f.fake.clipboard.content().text, std::optional<std::string>("Hello there."));
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Hello there.");
    EXPECT_TRUE(records[0].written);
    EXPECT_EQ(records[0].id.size(), 36u);
    EXPECT_EQ(f.phase(), Phase::Idle);
    EXPECT_FALSE(f.hud_visible());
    EXPECT_TRUE(log.contains("polished in 42ms, scenario=chat"));
    EXPECT_TRUE(log.contains("injection ok"));
    const auto speech_ms = count_speech_ms(speech());
    ASSERT_TRUE(speech_ms.has_value());
    EXPECT_TRUE(log.contains("speech Ok(" + std::to_string(*speech_ms) + ")"));
    // The settings page and the tray hear of the spent credits.
    const auto calls = f.fake.account_effects.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "tray quota user-1"), calls.end());
}

TEST_F(FinishRound, TheAccountsChoiceOfOggOpusIsSent) {
    UPLOAD_OGG_OPUS.store(true);
    // Any rate and channels come out mono at 16 kHz: here every third sample of both.
    std::vector<float> stereo_48k;
    for (float x : speech()) stereo_48k.insert(stereo_48k.end(), 6, x);
    finish(closed(stereo_48k, 48000, 2));
    ASSERT_EQ(requests(), 1u);
    const auto sent = f.fake.http.sent();
    const auto& audio = sent[0].request.form[0];
    EXPECT_EQ(audio.file_name, "audio.opus");
    EXPECT_EQ(audio.content_type, "audio/ogg");
    EXPECT_EQ(audio.data.rfind("OggS", 0), 0u);
    EXPECT_EQ(f.phase(), Phase::Idle);
    UPLOAD_OGG_OPUS.store(false);
}

// Every refusal: the HUD shows the key's text, the log its text and cause; nothing is sent
// when the recording is refused.
TEST_F(FinishRound, RefusalsShowTheirMessageAndLogTheirCause) {
    const std::vector<float> faint_noise = [] {
        std::vector<float> v(16000);
        std::uint32_t x = 7;
        for (float& s : v) {
            x = x * 1664525u + 1013904223u;
            s = static_cast<float>(x >> 8) / static_cast<float>(1u << 24) * 0.0002f - 0.0001f;
        }
        return v;
    }();
    const auto faint_ms = count_speech_ms(faint_noise);
    ASSERT_TRUE(faint_ms.has_value());
    ASSERT_LT(*faint_ms, 128u);

    struct Case {
        const char* name;
        std::vector<float> samples;
        std::function<void()> arrange;
        const char* key;
        std::string cause;
        bool sent;
    };
    auto signed_out = [this] { delete_session(f.fake.credentials); };
    auto answer = [this](HttpResponse r) { return [this, r] { reply = r; }; };
    auto unreachable = [this] { reply = fail(HttpError{HttpErrorKind::Other, "connection refused"}); };
    auto cause_of = [](const HttpResponse& r) {
        auto error = read_polish_reply(r);
        return "code " + std::to_string(error.error().code) + " http " + std::to_string(error.error().status) + " " +
               error.error().message;
    };
    const HttpResponse busy = envelope(503, R"({"code":1050301,"message":"busy"})");
    const HttpResponse too_long = envelope(413, R"({"code":3041301,"message":"too long"})");
    const HttpResponse garbled = envelope(500, "not json");
    const std::vector<Case> cases = {
        {"nothing recorded", {}, {}, "error.no_audio", "empty clip", false},
        {"too short to count", std::vector<float>(300, 0.5f), {}, "error.no_audio", "no speech (0 ms)", false},
        {"all zero", std::vector<float>(16000, 0.0f), {}, "error.mic_unavailable", "all-zero capture", false},
        {"no speech", faint_noise, {}, "error.no_audio", "no speech (" + std::to_string(*faint_ms) + " ms)", false},
        {"signed out", speech(), signed_out, "error.not_signed_in", "no session", false},
        {"busy", speech(), answer(busy), "error.retry_later", cause_of(busy), true},
        {"too long", speech(), answer(too_long), "error.shorten_recording", cause_of(too_long), true},
        {"not an envelope", speech(), answer(garbled), "error.server", cause_of(garbled), true},
        {"unreachable", speech(), unreachable, "error.network", "code 0 http 0 polish request: connection refused", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store_session(f.fake.credentials, f.session).has_value());
        reply = envelope(200, POLISHED);
        if (c.arrange) c.arrange();
        const std::size_t sent_before = requests();
        const bool empty = c.samples.empty();
        finish(closed(c.samples));
        EXPECT_EQ(f.phase(), Phase::Failed);
        EXPECT_EQ(f.detail(), t(c.key));
        EXPECT_TRUE(log.contains(t(c.key) + ": " + c.cause)) << t(c.key) + ": " + c.cause;
        EXPECT_EQ(requests() - sent_before, c.sent ? 1u : 0u);
        if (empty) {
            EXPECT_FALSE(log.contains("speech Ok(0)"));
        }
    }
    EXPECT_TRUE(f.fake.keyboard.events().empty());
    EXPECT_TRUE(history().empty());
}

TEST_F(FinishRound, ARefusedSessionEndsItAndOpensTheSignInWindowLater) {
    f.config.signin_window_delay = 1ms;
    const HttpResponse refused = envelope(401, R"({"code":1040102,"message":"expired"})");
    reply = refused;
    finish(closed(speech()));
    EXPECT_FALSE(load_session(f.fake.credentials).has_value());
    EXPECT_EQ(f.phase(), Phase::Failed);
    EXPECT_EQ(f.detail(), t("error.reauthenticate"));
    EXPECT_TRUE(test::eventually([&] { return f.fake.windows.window(SIGNIN_LABEL).has_value(); }, "the sign-in window"));
}

TEST_F(FinishRound, ASessionRenewedMeanwhileStaysAndNoSignInWindowOpens) {
    f.config.signin_window_delay = 1ms;
    reply = envelope(401, R"({"code":1040102,"message":"expired"})");
    const Session renewed = test::lasting_session("token-2");
    before_reply = [&] { ASSERT_TRUE(store_session(f.fake.credentials, renewed).has_value()); };
    finish(closed(speech()));
    EXPECT_EQ(load_session(f.fake.credentials), std::optional<Session>(renewed));
    EXPECT_EQ(f.detail(), t("error.retry_later"));
    EXPECT_TRUE(log.contains(t("error.retry_later") + ": session renewed mid-round"));
    // Had the window been asked for, it would be there by the time a later timer has run.
    auto ran = std::make_shared<std::promise<void>>();
    (void)f.fake.runtime.spawn_after(20ms, [ran] { ran->set_value(); });
    ASSERT_EQ(ran->get_future().wait_for(test::EVENTUALLY_DEADLINE), std::future_status::ready);
    EXPECT_FALSE(f.fake.windows.window(SIGNIN_LABEL).has_value());
}

TEST_F(FinishRound, OutOfCreditsIsShownWithoutARefusal) {
    reply = envelope(429, R"({"code":6042901,"message":"no credits"})");
    finish(closed(speech()));
    EXPECT_EQ(f.phase(), Phase::OutOfCredits);
    EXPECT_EQ(f.detail(), t("hud.out_of_credits_redeem"));
    EXPECT_TRUE(QUOTA_STATE.copy().exhausted);
    EXPECT_TRUE(log.contains("out of credits: code 6042901 http 429 no credits"));
}

TEST_F(FinishRound, AnEmptyTextIsNotPastedButKeptAsWritten) {
    reply = envelope(200, R"({"code":0,"data":{"polished_text":"","scenario":"chat"}})");
    finish(closed(speech()));
    EXPECT_TRUE(f.fake.keyboard.events().empty());
    ASSERT_EQ(history().size(), 1u);
    EXPECT_TRUE(history()[0].written);
    EXPECT_EQ(history()[0].text, "");
    EXPECT_TRUE(log.contains("injection ok"));
    EXPECT_EQ(f.phase(), Phase::Idle);
}

// The paste hid the HUD; its failure shows it again.
TEST_F(FinishRound, AFailedPasteIsShownAndStillARecord) {
    f.fake.keyboard.fail_step(KeyStep::Click, "no keyboard");
    hud_show(f.app());
    finish(closed(speech()));
    EXPECT_EQ(f.phase(), Phase::Failed);
    EXPECT_EQ(f.detail(), t("error.write_failed"));
    EXPECT_TRUE(f.hud_visible());
    EXPECT_TRUE(log.contains(t("error.write_failed") + ": no keyboard"));
    ASSERT_EQ(history().size(), 1u);
    EXPECT_FALSE(history()[0].written);
}

// An older round's paste that fails while a newer round has the HUD: the older task ends at
// once, the newer round keeps the HUD, and the failure is held for that round's end.
class HeldPasteFailure : public FinishRound {
protected:
    // Returns the newer round's number, with the older round's failure held.
    std::uint64_t older_paste_fails_while_a_newer_round_works() {
        f.config.finish_refusal_hold = 50ms;
        f.fake.keyboard.fail_step(KeyStep::Click, "no keyboard");
        ClosedRound round = closed(speech());
        start_newer_round();
        set_phase(f.app(), Phase::Working, "");
        hud_show(f.app());
        finish(std::move(round));
        EXPECT_TRUE(log.contains("a newer round has the status window; the failed paste is shown after it"));
        EXPECT_EQ(f.phase(), Phase::Working);
        EXPECT_TRUE(f.hud_visible());
        return f.round_id();
    }

    [[nodiscard]] bool failure_shown() {
        return f.phase() == Phase::Failed && f.detail() == t("error.write_failed") && f.hud_visible();
    }

    ProgramAccountEffects account;
};

// However the newer round is done with the HUD, the held failure is shown then, for its whole
// hold, and the HUD goes after it.
TEST_F(HeldPasteFailure, IsShownOnceTheNewerRoundIsDoneWithTheHud) {
    struct Case {
        const char* name;
        std::function<void(App&, std::uint64_t newer)> newer_round_ends;
    };
    const Case cases[] = {
        {"its text pasted", [](App& app, std::uint64_t newer) { EXPECT_TRUE(end_round_on_hud(app, newer)); }},
        {"its refusal's hold over",
         [](App& app, std::uint64_t newer) { EXPECT_TRUE(fail_round_of(app, newer, "Nothing was heard", "empty", 1ms)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t newer = older_paste_fails_while_a_newer_round_works();
        c.newer_round_ends(f.app(), newer);
        ASSERT_TRUE(test::eventually([&] { return failure_shown(); }, "the held failure on the HUD"));
        ASSERT_TRUE(f.wait_for_phase(Phase::Idle));
        EXPECT_FALSE(f.hud_visible());
    }
    EXPECT_EQ(log.count(t("error.write_failed") + ": no keyboard"), 2);
}

// The older failure that comes while the newer round's end hides the HUD is not hidden by
// that hide: it is on screen once the newer round's end returns.
TEST_F(HeldPasteFailure, ComingDuringTheNewerRoundsHideIsNotHiddenByIt) {
    f.config.finish_refusal_hold = 1h;
    f.fake.keyboard.fail_step(KeyStep::Click, "no keyboard");
    ClosedRound older = closed(speech());
    start_newer_round();
    const std::uint64_t newer = f.round_id();
    set_phase(f.app(), Phase::Working, "");
    hud_show(f.app());
    // The older round's failure comes right after the newer round's "idle" went out, before
    // its hide.
    std::optional<ClosedRound> pending{std::move(older)};
    f.fake.windows.set_on_emit([&](const FakeWindowHost::Emitted& e) {
        if (pending && e.payload.value("phase", "") == "idle") {
            ClosedRound round = std::move(*pending);
            pending.reset();
            finish(std::move(round));
        }
    });
    ASSERT_TRUE(end_round_on_hud(f.app(), newer));
    f.fake.windows.set_on_emit({});
    EXPECT_FALSE(pending.has_value());
    EXPECT_TRUE(failure_shown());
}

// A sign-out ends the newer round: the older failure belongs to the account that left and is
// never shown, neither then nor to the next account.
TEST_F(HeldPasteFailure, IsNotShownAfterTheAccountLeft) {
    account.bind(f.app());
    const std::uint64_t newer = older_paste_fails_while_a_newer_round_works();
    account.show_not_signed_in();
    EXPECT_EQ(f.phase(), Phase::NotSignedIn);
    EXPECT_TRUE(log.contains("signed out or another account signed in; a failed paste of the account before is not shown"));
    // Signed in again, the next round ends.
    account.show_idle();
    start_newer_round();
    set_phase(f.app(), Phase::Working, "");
    hud_show(f.app());
    EXPECT_TRUE(end_round_on_hud(f.app(), newer + 1));
    EXPECT_EQ(f.phase(), Phase::Idle);
    EXPECT_FALSE(f.hud_visible());
}

// A round that closed before a sign-out fails its paste after it: logged, never shown.
TEST_F(HeldPasteFailure, OfARoundFromBeforeASignOutIsOnlyLogged) {
    account.bind(f.app());
    f.fake.keyboard.fail_step(KeyStep::Click, "no keyboard");
    ClosedRound round = closed(speech());
    {
        auto state = f.fake.round_state.lock();
        round.account_epoch = state->account_epoch;
    }
    account.show_not_signed_in();
    account.show_idle();
    finish(std::move(round));
    EXPECT_TRUE(log.contains(t("error.write_failed") + ": no keyboard"));
    EXPECT_TRUE(log.contains("signed out or another account signed in; the failed paste is not shown"));
    EXPECT_EQ(f.phase(), Phase::Idle);
}

// A round closed while its talk key stays held (at its limit, or by a "toggle"): its text
// waits for the key, however far past the paste's own wait for the modifier keys, and goes
// in once the key is up.
TEST_F(FinishRound, TheTextOfARoundClosedWhileItsKeyIsHeldWaitsForTheKey) {
    const Modifiers ctrl_alt{Modifier::Control, Modifier::Alt};
    talk_key_down(true);
    f.fake.keyboard.script_modifiers({ctrl_alt});
    auto finished = std::async(std::launch::async, [&] { finish(closed(speech())); });
    // Each look sleeps at least the poll interval: a hundred looks are well past the wait's limit.
    ASSERT_TRUE(test::eventually(
        [&] {
            return f.fake.keyboard.modifier_queries() >= 100 || finished.wait_for(0ms) == std::future_status::ready;
        },
        "the paste to wait"));
    EXPECT_EQ(finished.wait_for(0ms), std::future_status::timeout) << "gave up while the talk key was held";
    EXPECT_TRUE(f.fake.keyboard.events().empty());

    f.fake.keyboard.script_modifiers({Modifiers{}});
    talk_key_down(false);
    ASSERT_EQ(finished.wait_for(test::EVENTUALLY_DEADLINE), std::future_status::ready);
    EXPECT_FALSE(f.fake.keyboard.events().empty());
    ASSERT_EQ(history().size(), 1u);
    EXPECT_TRUE(history()[0].written);
}

// The release-to-paste time on the config's clock, which here only the paste moves: the
// finishing work in between takes no time on it, so the line shows exactly what the paste
// added, in whole milliseconds. The dictated text is in no line.
TEST_F(FinishRound, APastedRoundLogsTheTimeFromItsReleaseToThePaste) {
    f.config.clock = &clock;
    f.fake.keyboard.on_paste([this] { clock.advance(1234ms + 999us); });
    ClosedRound round = closed(speech());
    round.released_at = clock.now();
    finish(std::move(round));
    EXPECT_EQ(lines_starting("release to paste"), std::vector<std::string>{"release to paste: 1234 ms"});
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Hello there"), std::string::npos) << line;
}

// No line without a paste, nor for a round closed at its limit (it had no release).
TEST_F(FinishRound, NoReleaseToPasteLineWithoutAReleaseOrAPaste) {
    f.config.clock = &clock;
    finish(closed(speech()));
    EXPECT_TRUE(log.contains("injection ok"));

    f.fake.keyboard.fail_step(KeyStep::Click, "no keyboard");
    ClosedRound failing = closed(speech());
    failing.released_at = clock.now();
    finish(std::move(failing));
    EXPECT_EQ(f.phase(), Phase::Failed);
    EXPECT_EQ(lines_starting("release to paste"), std::vector<std::string>{});
}

TEST_F(FinishRound, RetentionNeverKeepsNoHistoryAndTwoHundredRecordsStayTwoHundred) {
    std::vector<Record> full;
    for (int i = 0; i < 200; ++i) full.push_back(Record{"old-" + std::to_string(i), unix_now_secs(), "old", true});
    ASSERT_TRUE(write_history(full).has_value());
    finish(closed(speech()));
    auto records = history();
    ASSERT_EQ(records.size(), 200u);
    EXPECT_EQ(records.front().text, "Hello there.");
    EXPECT_EQ(records.back().id, "old-198");

    Settings settings = load_settings();
    settings.history_retention = HistoryRetention::Never;
    ASSERT_TRUE(write_settings(settings).has_value());
    finish(closed(speech()));
    EXPECT_FALSE(std::filesystem::exists(f.app_data.app_dir() / "history.json"));
}

// A history that cannot be written leaves the round's outcome alone, but says so.
TEST_F(FinishRound, AHistoryWriteThatFailsIsLogged) {
    // With retention "never" the file is deleted; a folder in its place cannot be.
    Settings settings = load_settings();
    settings.history_retention = HistoryRetention::Never;
    ASSERT_TRUE(write_settings(settings).has_value());
    std::filesystem::create_directories(f.app_data.app_dir() / "history.json" / "in the way");
    finish(closed(speech()));
    EXPECT_EQ(f.phase(), Phase::Idle);
    const auto lines = log.lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.rfind("history record not written: ", 0) == 0; }),
              lines.end());
}

// A round that is no longer the latest leaves the HUD and the phase to the newer one, and
// still does what concerns the account.
TEST_F(FinishRound, AStaleTaskLeavesTheHudToTheNewerRound) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        HttpResponse answer;
    };
    const std::vector<Case> cases = {
        {"pasted", speech(), envelope(200, POLISHED)},
        {"refused", std::vector<float>(16000, 0.0f), envelope(200, POLISHED)},
        {"out of credits", speech(), envelope(429, R"({"code":6042901,"message":"no credits"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_quota_module_for_test();
        set_server_recording_limit(60);
        reply = c.answer;
        ClosedRound round = closed(c.samples);
        // A newer round started after this one closed.
        {
            auto state = f.fake.round_state.lock();
            state->round_id += 1;
        }
        set_phase(f.app(), Phase::Listening, "");
        hud_show(f.app());
        const auto hud_calls = f.fake.windows.calls().size();
        const int newer_lines = log.count("a newer round is live; handing the status window back to it");
        finish(std::move(round));
        EXPECT_EQ(f.phase(), Phase::Listening);
        EXPECT_TRUE(f.hud_visible());
        const auto calls = f.fake.windows.calls();
        for (std::size_t i = hud_calls; i < calls.size(); ++i) {
            EXPECT_TRUE(calls[i].find("hud") == std::string::npos || calls[i].rfind("emit", 0) == 0) << calls[i];
        }
        EXPECT_EQ(log.count("a newer round is live; handing the status window back to it"), newer_lines + 1);
    }
    // What concerns the account still happened: the record, and the spent credits.
    EXPECT_EQ(history().size(), 1u);
    EXPECT_TRUE(QUOTA_STATE.copy().exhausted);
}

// The text of a round whose account was signed out (or replaced) while it finished goes
// nowhere: no paste, no record.
TEST_F(FinishRound, NothingIsPastedOrKeptForAnAccountThatLeftMeanwhile) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
    };
    const std::vector<Case> cases = {
        {"signed out", [this] { delete_session(f.fake.credentials); }},
        {"another account", [this] { (void)store_session(f.fake.credentials, test::lasting_session("t-9", "user-9")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store_session(f.fake.credentials, f.session).has_value());
        before_reply = c.meanwhile;
        finish(closed(speech()));
        EXPECT_TRUE(f.fake.keyboard.events().empty());
        EXPECT_EQ(f.fake.clipboard.content().text, std::nullopt);
        EXPECT_TRUE(history().empty());
        EXPECT_TRUE(log.contains("signed out or another account signed in while the round finished; nothing was pasted"));
    }
    // A renewal keeps the account: that text is pasted.
    ASSERT_TRUE(store_session(f.fake.credentials, f.session).has_value());
    before_reply = [this] { (void)store_session(f.fake.credentials, test::lasting_session("token-renewed")); };
    finish(closed(speech()));
    EXPECT_FALSE(f.fake.keyboard.events().empty());
    EXPECT_EQ(history().size(), 1u);
}

// Before any refusal the buffer's lock is free again: the refusal's event goes out while
// another thread takes the lock.
TEST_F(FinishRound, TheCaptureBuffersLockIsReleasedBeforeARefusal) {
    ClosedRound round = closed(speech());
    SharedCaptureBuffer buffer = round.capture.capture_buffer;
    buffer->poison_for_test();
    auto lock_was_free = std::make_shared<std::optional<bool>>();
    f.fake.windows.set_on_emit([buffer, lock_was_free](const FakeWindowHost::Emitted&) {
        if (lock_was_free->has_value()) return;
        auto locked = std::make_shared<std::promise<void>>();
        std::thread([buffer, locked] {
            (void)buffer->lock();
            locked->set_value();
        }).detach();
        *lock_was_free = locked->get_future().wait_for(test::EVENTUALLY_DEADLINE) == std::future_status::ready;
    });
    finish(std::move(round));
    f.fake.windows.set_on_emit({});
    EXPECT_EQ(f.detail(), t("error.record_failed"));
    EXPECT_TRUE(log.contains(t("error.record_failed") + ": capture lock"));
    ASSERT_TRUE(lock_was_free->has_value());
    EXPECT_TRUE(**lock_was_free);
}

TEST(SpeechLogText, OkOrTheErrorInQuotes) {
    EXPECT_EQ(speech_log_text(240u), "Ok(240)");
    EXPECT_EQ(speech_log_text(fail("vad model: \"bad\"\\ file\n")), "Err(\"vad model: \\\"bad\\\"\\\\ file\\n\")");
}

}  // namespace
}  // namespace qf
