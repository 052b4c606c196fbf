// Whole rounds: spoken words from the file microphone, the talk key pressed and released
// through the hotkey service, the service double's "/polish", the paste into the fake
// clipboard and keyboard, the user's clipboard put back, and the history record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "account/quota.hpp"
#include "dictation/audio.hpp"
#include "platform/fake/wav_file.hpp"
#include "platform/linux/hotkey.hpp"
#include "round/finish_round.hpp"
#include "round/live_round.hpp"
#include "round/round_state.hpp"
#include "round/talk_key.hpp"
#include "state/history.hpp"
#include "state/i18n.hpp"
#include "support/double_app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays speech or noise through an app wired to fakes and checks what reaches the service, the
// keyboard, the clipboard and the history. The fixture stores a session, creates a hidden HUD
// window and routes hotkey events into the round code. A test then chooses the upload form through
// two global flags, gives the microphone its source and presses the talk key. The work after the
// release runs in the background, so the checks poll for a phase, a log line or the history record
// before they read the rest. The constant below is the text the double is expected to answer with.
const std::string POLISHED_TEXT = "Hello from the service double.";

// A failed ASSERT leaves just this function, so the caller goes on after a tool fails and meets
// the missing file in its own next step.
void run_ok(const std::vector<std::string>& argv) {
    const auto run = test::run_program(argv);
    ASSERT_EQ(run.exit_code, 0) << argv[0] << ": " << run.output;
}

// 48 kHz stereo 16-bit audio made by `make` into `path` and read back.
WavAudio audio_file(const fs::path& folder, const std::string& name,
                    const std::function<void(const fs::path&)>& make) {
    // Two names are needed because sox reads one file while it writes the other.
    const fs::path made = folder / (name + "-made.wav");
    const fs::path converted = folder / (name + ".wav");
    make(made);
    // Brings any source to one format, whether it is the voice or the 16 kHz mono hiss.
    run_ok({"sox", made.string(), "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", converted.string()});
    auto audio = read_wav(converted);
    // The streamed message is evaluated on failure alone, so error() is not called on a good
    // result. EXPECT is used because ASSERT cannot return from a function that has a value to
    // give.
    EXPECT_TRUE(audio.has_value()) << audio.error();
    return audio ? std::move(*audio) : WavAudio{};
}

class WholeRound : public ::testing::Test {
protected:
    void SetUp() override {
        // This state lives outside the fixture, so what an earlier test left must go before a
        // round starts.
        reset_quota_module_for_test();
        set_server_recording_limit(30);
        // The double must know the token before the app sends it, so the session is issued there
        // first and then stored as the app's own.
        issued = dbl.service.issue_session("round@example.com", "client-R");
        ASSERT_TRUE(store_session(dbl.fake.credentials, Session{issued.session_token, issued.client_id,
                                                                issued.expires_at, issued.email, issued.user_id})
                        .has_value());
        WindowOptions hud;
        hud.label = std::string(HUD_LABEL);
        hud.page = "index.html";
        hud.inner_size = HUD_SIZE;
        hud.visible = false;
        ASSERT_TRUE(dbl.fake.windows.create_window(hud).has_value());
        // Gives the paste something to displace, which expect_pasted_and_kept later looks for
        // again.
        dbl.fake.clipboard.user_copies_text("what the user had copied");

        config.release_tail = 50ms;
        current_hotkey().set(DEFAULT_HOTKEY);
        ASSERT_TRUE(hotkeys.register_hotkey(DEFAULT_HOTKEY).has_value());
        // The handler reads config through `this` at each event, so a test may still change it
        // after SetUp, as the limit test does.
        hotkeys.set_handler([this](const Hotkey& hotkey, HotkeyState state) {
            on_global_shortcut(*dbl.app, hotkey, state, config);
        });
        dbl.fake.microphone.set_speed(4);
    }
    // The order matters: the key is let go first, since one test never releases it, then a round
    // still live is ended, and then the background tasks are awaited while the app they use still
    // exists. The two flags are global and go back to false, which the tests that do not set them
    // rely on.
    void TearDown() override {
        hotkeys.release(DEFAULT_HOTKEY);
        (void)end_live_round(*dbl.app);
        EXPECT_TRUE(wait_for_finishing_tasks(test::EVENTUALLY_DEADLINE));
        UPLOAD_OGG_OPUS.store(false);
        UPLOAD_STREAMING.store(false);
    }

    WavAudio spoken_words() {
        return audio_file(work.path(), "spoken", [](const fs::path& out) {
            run_ok({"espeak-ng", "-w", out.string(), "Please write this down while I am speaking."});
        });
    }

    // Returns a copy and drops the lock at once, so polling it does not hold up the round that has
    // to change the phase.
    Phase phase() { auto state = dbl.fake.round_state.lock(); return state->phase; }
    std::string detail() { auto state = dbl.fake.round_state.lock(); return state->detail; }

    // Presses the talk key, lets the microphone play its whole source and lets go.
    void speak_a_round() {
        ASSERT_TRUE(hotkeys.press(DEFAULT_HOTKEY).has_value());
        // Playback is not awaited until the round is listening, so a round that fails to start is
        // reported here and not as a playback timeout.
        ASSERT_TRUE(test::eventually([&] { return phase() == Phase::Listening; }, "listening"));
        ASSERT_TRUE(dbl.fake.microphone.wait_until_played(1, test::EVENTUALLY_DEADLINE));
        hotkeys.release(DEFAULT_HOTKEY);
    }

    // The text pasted, the user's clipboard back afterwards, the record kept, the HUD idle.
    void expect_pasted_and_kept() {
        // The record is the signal that the paste is over: the keyboard and clipboard checks below
        // read once, without waiting.
        ASSERT_TRUE(test::eventually([&] { return !load_history().empty(); }, "the history record"));
        EXPECT_EQ(dbl.fake.keyboard.events(), (std::vector<std::string>{"Control down", "click v", "Control up"}));
        // The pasted text is still there because the cleanup delay has not yet been made to
        // expire.
        EXPECT_EQ(dbl.fake.clipboard.content().text, std::optional<std::string>(POLISHED_TEXT));
        const auto records = load_history();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, POLISHED_TEXT);
        EXPECT_TRUE(records[0].written);
        ASSERT_TRUE(test::eventually([&] { return phase() == Phase::Idle; }, "idle"));
        EXPECT_FALSE(dbl.fake.windows.window(HUD_LABEL)->visible);
        // The round's one release-to-paste line.
        const auto lines = log.lines();
        // Exactly one such line is required, so a round that reported its time twice would fail as
        // well as one that never did.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.starts_with("release to paste: ") && l.ends_with(" ms");
                                }),
                  1);
        // Ends the delay at once instead of sleeping through it; the restore itself is still
        // awaited below.
        dbl.fake.paster.keeper().expire_cleanup_delay_for_test();
        EXPECT_TRUE(test::eventually(
            [&] { return dbl.fake.clipboard.content().text == std::optional<std::string>("what the user had copied"); },
            "the user's clipboard back"));
    }

    test::ScopedAppData app_data;
    test::DoubleApp dbl;
    // Built on the main loop inside dbl, so it must be declared after dbl, which also destroys it
    // first.
    DrivenHotkeyService hotkeys{dbl.fake.main_loop, HotkeyServiceConfig{5ms}};
    RoundConfig config;
    test::IssuedSession issued;
    test::TempDir work;
    test::LogCapture log;
};

TEST_F(WholeRound, StreamedWhileSpokenThenPasted) {
    UPLOAD_OGG_OPUS.store(true);
    UPLOAD_STREAMING.store(true);
    dbl.fake.microphone.set_source(spoken_words());
    speak_a_round();
    expect_pasted_and_kept();

    const auto requests = dbl.service.requests_to("/polish");
    ASSERT_EQ(requests.size(), 1u);
    // Chunked transfer means the length was not known when the request began, as fits audio sent
    // while it is spoken.
    EXPECT_TRUE(requests[0].chunked);
    // The streamed form has a trim part first and the audio last, whereas the whole-file form
    // below has two parts and starts with the audio.
    ASSERT_EQ(requests[0].parts.size(), 3u);
    EXPECT_EQ(requests[0].parts[0].name, "audio_trim");
    EXPECT_EQ(requests[0].parts[2].file_name, std::optional<std::string>("audio.opus"));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + issued.session_token);
    EXPECT_TRUE(log.contains("listening"));
    EXPECT_TRUE(log.contains("injection ok"));
}

TEST_F(WholeRound, SentWholeAfterTheReleaseThenPasted) {
    UPLOAD_OGG_OPUS.store(true);
    dbl.fake.microphone.set_source(spoken_words());
    speak_a_round();
    expect_pasted_and_kept();

    const auto requests = dbl.service.requests_to("/polish");
    ASSERT_EQ(requests.size(), 1u);
    // With UPLOAD_STREAMING left false the same words go out in a body that is not chunked.
    EXPECT_FALSE(requests[0].chunked);
    ASSERT_EQ(requests[0].parts.size(), 2u);
    EXPECT_EQ(requests[0].parts[0].name, "audio");
    EXPECT_EQ(requests[0].parts[0].file_name, std::optional<std::string>("audio.opus"));
    EXPECT_EQ(requests[0].parts[1].name, "target_language");
    const auto lines = log.lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("polish.encode request_id=", 0) == 0; }),
              lines.end());
}

TEST_F(WholeRound, AFaintHissIsRefusedAsNoSpeechWithoutARequest) {
    // Two seconds of noise at 0.002 of full scale is about 66 steps of the 32,767 a 16-bit sample
    // can reach: sound is present, but no speech.
    dbl.fake.microphone.set_source(audio_file(work.path(), "hiss", [](const fs::path& out) {
        run_ok({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", out.string(), "synth", "2", "whitenoise", "vol",
                "0.002"});
    }));
    speak_a_round();
    ASSERT_TRUE(test::eventually([&] { return phase() == Phase::Failed; }, "the refusal"));
    EXPECT_EQ(detail(), t("error.no_audio"));
    const auto lines = log.lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind(t("error.no_audio") + ": no speech (", 0) == 0; }),
              lines.end());
    // These can be read once without polling, since the phase is already Failed.
    EXPECT_TRUE(dbl.service.requests_to("/polish").empty());
    EXPECT_TRUE(dbl.fake.keyboard.events().empty());
    EXPECT_TRUE(load_history().empty());
}

// A key still held when the limit closes the round: the paste waits until the modifiers are
// up, as Ctrl+Alt+V would be no paste.
TEST_F(WholeRound, AtTheLimitThePasteWaitsForTheHeldModifiers) {
    set_server_recording_limit(1);
    config.limit_second = 1500ms;
    dbl.fake.microphone.set_speed(1);
    dbl.fake.microphone.set_source(spoken_words());
    const Modifiers held{Modifier::Control, Modifier::Alt};
    // Three queries see the keys held and the fourth sees them up, so a paste that waits properly
    // comes after at least four queries.
    dbl.fake.keyboard.script_modifiers({held, held, held, Modifiers{}});
    // Starts at -1 so that a paste that never happened fails the check for 4 or more. It is shared
    // because the keyboard keeps the callback after this test body has returned.
    auto queries_at_paste = std::make_shared<std::atomic<int>>(-1);
    dbl.fake.keyboard.on_paste([this, queries_at_paste] { queries_at_paste->store(dbl.fake.keyboard.modifier_queries()); });

    ASSERT_TRUE(hotkeys.press(DEFAULT_HOTKEY).has_value());  // and never let go
    // Proves that the limit ended the round, as no release was sent.
    ASSERT_TRUE(log.wait_for("no release edge arrived; closing the round at the limit", test::EVENTUALLY_DEADLINE));
    ASSERT_TRUE(test::eventually([&] { return !load_history().empty(); }, "the history record"));
    EXPECT_GE(queries_at_paste->load(), 4);
    EXPECT_TRUE(load_history()[0].written);
    EXPECT_EQ(load_history()[0].text, POLISHED_TEXT);
}

}  // namespace
}  // namespace qf
