// Start-up on fake services with the real single-instance socket: the order of what starts,
// the threads the callbacks run on, and the fatal stops (each in a process of its own).

#include "program/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <optional>
#include <thread>

#include "account/session_store.hpp"
#include "account/sign_out.hpp"
#include "dictation/audio.hpp"
#include "round/finish_round.hpp"
#include "state/log.hpp"
#include "state/settings.hpp"
#include "base/thread.hpp"
#include "upload/request_in_flight.hpp"
#include "platform/audio_input.hpp"
#include "platform/linux/single_instance.hpp"
#include "support/audio_signals.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/round_fixture.hpp"
#include "support/test_support.hpp"
#include "surface/tray.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// One launch's services: the fake application, whose loop start-up runs, and the real
// single-instance socket.
struct TestPlatform : test::FakeApp {
    TestPlatform() : FakeApp(test::LoopRunner::Caller) {}
    UnixSocketSingleInstance single_instance{main_loop, "com.quillfen.desktop", {.peer_timeout = 2s}};
};

// What the callbacks saw, and on which thread.
struct Seen {
    std::atomic<int> setups{0};
    std::atomic<bool> setup_on_main{false};
    std::atomic<bool> round_state_fresh{false};
    Guarded<std::vector<Launch>> launches;
    std::atomic<bool> launch_on_main{false};
    Guarded<std::vector<std::pair<Hotkey, HotkeyState>>> shortcuts;
    Guarded<std::vector<std::string>> invokes;  // "label command"
    std::atomic<bool> invoke_on_main{false};
    Guarded<std::vector<std::string>> windows_started;  // the identifiers of the configurations served

    StartupSteps steps() {
        StartupSteps steps = program_steps();
        steps.setup_app = [this](App& app) {
            setup_on_main = app.main_loop.is_main_thread();
            {
                auto state = app.round_state.lock();
                round_state_fresh = !state.poisoned() && state->phase == Phase::Idle && !state->capture &&
                                    !state->reminder && !state->stream_upload && state->detail.empty() &&
                                    !state->started_at && !state->close_at && state->hud_generation == 0 &&
                                    state->round_id == 0 && state->limit_secs == 0;
            }
            ++setups;
            return build_tray_menu(app);
        };
        steps.on_second_instance = [this](App& app, const std::vector<std::string>& args, const std::string& folder) {
            launch_on_main = app.main_loop.is_main_thread();
            auto seen = launches.lock();
            seen->push_back(Launch{args, folder});
        };
        steps.on_global_shortcut = [this](App&, const Hotkey& hotkey, HotkeyState state) {
            auto seen = shortcuts.lock();
            seen->emplace_back(hotkey, state);
        };
        steps.start_windows = [this](std::shared_ptr<const AppContext> context) -> Status {
            auto seen = windows_started.lock();
            seen->push_back(context->config.identifier);
            return {};
        };
        steps.invoke_handler = [this](App& app, InvokeRequest request) {
            invoke_on_main = app.main_loop.is_main_thread();
            auto seen = invokes.lock();
            seen->push_back(request.window_label + " " + request.command);
            return false;
        };
        return steps;
    }
};

// A closed round of spoken words, as a release hands it to be finished.
std::optional<ClosedRound> spoken_round(AudioInput& microphone) {
    auto capture = open_capture(microphone, 60);
    if (!capture) return std::nullopt;
    {
        auto buffer = capture->capture_buffer->lock();
        buffer->samples = test::spoken_words_16k();
        buffer->sample_rate = 16000;
        buffer->channels = 1;
    }
    ClosedRound round;
    round.capture = std::move(*capture);
    round.peak = 0.5f;
    round.settings = load_settings();
    return round;
}

// The program's loop on a thread of its own, as run() runs it on the main thread. A test
// that stops early quits it, so the thread never outlives the test's platform.
class RunningLoop {
public:
    RunningLoop(TestPlatform& platform, StartupSteps steps, Launch launch = Launch{{"q"}, "/"})
        : m_platform(platform), m_thread([this, steps = std::move(steps), launch = std::move(launch)]() mutable {
              m_exit_code = run_application(m_platform.app, m_platform.single_instance, launch, std::move(steps));
          }) {}
    ~RunningLoop() {
        if (!m_thread.joinable()) return;
        (void)m_platform.tray.click("quit");
        m_thread.join();
    }
    RunningLoop(const RunningLoop&) = delete;
    RunningLoop& operator=(const RunningLoop&) = delete;

    // Once the loop and the program's end are over: its exit code.
    int join() {
        m_thread.join();
        return m_exit_code.load();
    }

private:
    TestPlatform& m_platform;
    std::atomic<int> m_exit_code{-1};
    std::thread m_thread;  // last: it starts once the rest is made
};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    test::TempDir runtime_dir;
    test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
    test::ScopedAppData app_data;
};

TEST_F(StartupTest, FirstLaunchRunsLaterLaunchHandsOverWithoutStartingMore) {
    TestPlatform first;
    Seen first_seen;
    // The desktop's services start with the hotkey handler in place: a key pressed at once
    // reaches it.
    std::atomic<int> first_desktop_starts{0};
    StartupSteps first_steps = first_seen.steps();
    first_steps.start_desktop = [&] {
        ++first_desktop_starts;
        first.hotkeys.fire(DEFAULT_HOTKEY, HotkeyState::Pressed);
    };
    RunningLoop loop(first, std::move(first_steps), Launch{{"/opt/quillfen/quillfen"}, "/"});
    ASSERT_TRUE(test::eventually([&] { return first_seen.setups.load() == 1; }, "the first launch's setup step"));
    EXPECT_EQ(first_desktop_starts.load(), 1);
    ASSERT_EQ(first_seen.shortcuts.copy().size(), 1u);
    EXPECT_EQ(first_seen.shortcuts.copy().front().second, HotkeyState::Pressed);
    EXPECT_TRUE(first_seen.setup_on_main);
    EXPECT_TRUE(first_seen.round_state_fresh);
    EXPECT_EQ(configuration_thread_stack_bytes(), 8'388'608u);

    // A later launch: it builds its configuration, hands over and ends with 0, and never
    // starts the hotkey service or its setup step.
    TestPlatform later;
    Seen later_seen;
    const Launch handed{{"/opt/quillfen/quillfen", "toggle", "two words"}, "/home/someone/work"};
    std::atomic<int> later_desktop_starts{0};
    StartupSteps later_steps = later_seen.steps();
    later_steps.start_desktop = [&] { ++later_desktop_starts; };
    EXPECT_EQ(run_application(later.app, later.single_instance, handed, std::move(later_steps)), 0);
    EXPECT_EQ(later_seen.setups.load(), 0);
    EXPECT_EQ(later_desktop_starts.load(), 0);
    later.hotkeys.fire(DEFAULT_HOTKEY, HotkeyState::Pressed);
    EXPECT_TRUE(later_seen.shortcuts.copy().empty());
    EXPECT_TRUE(later.tray.describe()["icons"].empty());
    EXPECT_TRUE(later_seen.windows_started.copy().empty());
    EXPECT_EQ(first_seen.windows_started.copy(), std::vector<std::string>{"com.quillfen.desktop"});

    ASSERT_TRUE(test::eventually([&] { return first_seen.launches.copy().size() == 1; }, "the hand-over to reach the first launch"));
    EXPECT_EQ(first_seen.launches.copy().front(), handed);
    EXPECT_TRUE(first_seen.launch_on_main);

    // The running instance's hotkey handler and IPC handler are in place.
    first.hotkeys.fire(DEFAULT_HOTKEY, HotkeyState::Released);
    ASSERT_EQ(first_seen.shortcuts.copy().size(), 2u);
    EXPECT_EQ(first_seen.shortcuts.copy().back().second, HotkeyState::Released);
    (void)first.main_loop.run_on_main([&] { (void)first.windows.invoke("hud", "current_phase", Json::object()); });
    EXPECT_EQ(first_seen.invokes.copy(), std::vector<std::string>{"hud current_phase"});
    EXPECT_TRUE(first_seen.invoke_on_main);
    EXPECT_EQ(first_seen.setups.load(), 1);  // still once

    // The tray's quit row ends the loop with exit code 0.
    ASSERT_TRUE(first.tray.click("quit").has_value());
    EXPECT_EQ(loop.join(), 0);
}

// The tray's quit gives back the clipboard that a paste borrowed as soon as the loop ends,
// not when the clean-up's delay (minutes, in the fake application) would have.
TEST_F(StartupTest, QuitPutsBackTheClipboardThatAPasteBorrowed) {
    TestPlatform platform;
    Seen seen;
    RunningLoop loop(platform, seen.steps());
    ASSERT_TRUE(test::eventually([&] { return seen.setups.load() == 1; }, "the setup step"));
    platform.clipboard.user_copies_text("abc");
    ASSERT_TRUE(platform.app.paster.inject_text({}, CommitIme::No, "pasted").has_value());
    ASSERT_EQ(platform.clipboard.content().text, "pasted");

    ASSERT_TRUE(platform.tray.click("quit").has_value());
    EXPECT_EQ(loop.join(), 0);
    EXPECT_EQ(platform.clipboard.content().text, "abc");
}

// Quit while a round waits for its text: the program's end stops the round's task and waits
// for it, so that nothing the task uses goes before it; the text that comes later is not
// pasted.
TEST_F(StartupTest, QuitStopsARoundThatWaitsForItsTextBeforeTheEndReturns) {
    TestPlatform platform;
    Seen seen;
    ASSERT_TRUE(store_session(platform.credentials, test::lasting_session()).has_value());
    auto answer = std::make_shared<std::promise<void>>();
    std::shared_future<void> answered = answer->get_future().share();
    std::atomic<bool> asked{false};
    platform.http.respond_with([&asked, answered](const HttpRequest&) -> Result<HttpResponse, HttpError> {
        asked = true;
        (void)answered.wait_for(test::EVENTUALLY_DEADLINE);
        return HttpResponse{200, {}, R"({"code":0,"data":{"polished_text":"Too late.","scenario":"chat"}})"};
    });
    RunningLoop loop(platform, seen.steps());
    ASSERT_TRUE(test::eventually([&] { return seen.setups.load() == 1; }, "the setup step"));

    auto round = spoken_round(platform.microphone);
    ASSERT_TRUE(round.has_value());
    ASSERT_TRUE(start_finish_round(platform.app, std::move(*round)).has_value());
    ASSERT_TRUE(test::eventually([&] { return asked.load(); }, "the upload"));

    ASSERT_TRUE(platform.tray.click("quit").has_value());
    EXPECT_EQ(loop.join(), 0);
    EXPECT_TRUE(wait_for_finishing_tasks(0ms)) << "the round still finishes after the end";

    answer->set_value();
    EXPECT_TRUE(wait_for_finishing_tasks(test::EVENTUALLY_DEADLINE));
    EXPECT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE));
    EXPECT_TRUE(platform.keyboard.events().empty());
    EXPECT_EQ(platform.clipboard.content().text, std::nullopt);
}

// Quit while a finishing round waits for a keyring that does not answer (its calls may wait
// far longer than the end waits for the round): the end cancels the keyring's calls, so the
// round has ended when the end returns, within the end's own wait.
TEST_F(StartupTest, QuitEndsTheKeyringCallThatAFinishingRoundWaitsFor) {
    TestPlatform platform;
    Seen seen;
    ASSERT_TRUE(store_session(platform.credentials, test::lasting_session()).has_value());
    RunningLoop loop(platform, seen.steps());
    ASSERT_TRUE(test::eventually([&] { return seen.setups.load() == 1; }, "the setup step"));

    platform.credentials.hold_calls(true);
    auto round = spoken_round(platform.microphone);
    ASSERT_TRUE(round.has_value());
    ASSERT_TRUE(start_finish_round(platform.app, std::move(*round)).has_value());
    ASSERT_TRUE(test::eventually([&] { return platform.credentials.waiting() == 1; }, "the round's keyring call"));

    test::LogCapture log;
    ASSERT_TRUE(platform.tray.click("quit").has_value());
    EXPECT_EQ(loop.join(), 0);
    EXPECT_TRUE(wait_for_finishing_tasks(0ms)) << "the round outlived the end";
    EXPECT_FALSE(log.contains("a round was still finishing at exit"));

    // Before this test's services go, whatever the outcome.
    platform.credentials.hold_calls(false);
    EXPECT_TRUE(wait_for_finishing_tasks(test::EVENTUALLY_DEADLINE));
    EXPECT_TRUE(wait_for_upload_threads_for_test(test::EVENTUALLY_DEADLINE));
}

// Quit while a sign-out from the tray waits for the keyring (for its unlock prompt, say): the
// end cancels the keyring's call, the sign-out is refused and ends, and the end waits for it
// before the services it uses go.
TEST_F(StartupTest, QuitEndsASignOutThatWaitsForTheKeyring) {
    TestPlatform platform;
    Seen seen;
    ASSERT_TRUE(store_session(platform.credentials, test::lasting_session()).has_value());
    RunningLoop loop(platform, seen.steps());
    ASSERT_TRUE(test::eventually([&] { return seen.setups.load() == 1; }, "the setup step"));

    platform.credentials.hold_calls(true);
    ASSERT_TRUE(platform.tray.click("signout").has_value());
    ASSERT_TRUE(test::eventually([&] { return platform.credentials.waiting() == 1; }, "the sign-out's keyring call"));
    test::LogCapture log;
    ASSERT_TRUE(platform.tray.click("quit").has_value());
    EXPECT_EQ(loop.join(), 0);
    EXPECT_TRUE(wait_for_sign_outs(0ms)) << "the sign-out outlived the end";
    EXPECT_FALSE(log.contains("a sign-out was still running at exit"));
    EXPECT_TRUE(log.contains("session not deleted on sign-out: the store's calls have ended"));

    platform.credentials.hold_calls(false);
    EXPECT_TRUE(wait_for_sign_outs(test::EVENTUALLY_DEADLINE));
    EXPECT_TRUE(platform.credentials.raw(session_entry()).has_value());  // refused: still stored
}

// A microphone whose device query blocks until it is answered.
class SlowMicrophone final : public AudioInput {
public:
    std::unique_ptr<InputDevice> default_device() override {
        auto state = m_state.lock();
        ++state->asking;
        m_state.notify_all();
        state.wait([](const State& s) { return s.answered; });
        --state->asking;
        return nullptr;
    }
    void answer() {
        auto state = m_state.lock();
        state->answered = true;
        m_state.notify_all();
    }
    [[nodiscard]] int asking() { auto state = m_state.lock(); return state->asking; }

private:
    struct State {
        int asking = 0;
        bool answered = false;
    };
    Guarded<State> m_state;
};

// A quit while the microphone-access probe still waits for the device ends the program only
// after the probe: the audio input it uses ends with the program's services.
TEST_F(StartupTest, QuitWaitsForAMicrophoneProbeStillOpeningTheDevice) {
    TestPlatform platform;
    Seen seen;
    SlowMicrophone microphone;
    StartupSteps steps = seen.steps();
    steps.setup_app = [&microphone, inner = steps.setup_app](App& app) {
        start_mic_probe(microphone);
        return inner(app);
    };
    RunningLoop loop(platform, std::move(steps));
    ASSERT_TRUE(test::eventually([&] { return microphone.asking() == 1 && seen.setups.load() == 1; },
                                 "the probe to ask for the device"));
    ASSERT_TRUE(platform.tray.click("quit").has_value());
    // The device answers only once the loop has ended and the end of the program has begun.
    std::thread device([&] {
        EXPECT_TRUE(test::eventually([&] { return !platform.main_loop.running(); }, "the loop to end"));
        microphone.answer();
    });
    const int exit_code = loop.join();
    const bool probe_done_at_end = wait_for_mic_probes(0ms);
    device.join();
    EXPECT_EQ(exit_code, 0);
    EXPECT_TRUE(probe_done_at_end);
    EXPECT_FALSE(MIC_PROBE_ACTIVE.load());
    // Before this test's microphone goes, whatever the outcome.
    ASSERT_TRUE(wait_for_mic_probes(test::EVENTUALLY_DEADLINE));
}

TEST_F(StartupTest, ConfigurationThreadHasAnEightMebibyteStack) {
    std::size_t seen = 0;
    auto context = build_configuration(
        [&] {
            seen = current_thread_stack_size();
            return generate_context(embedded_page_assets());
        },
        CONFIG_THREAD_STACK_BYTES);
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(seen, 8'388'608u);
    EXPECT_EQ(configuration_thread_stack_bytes(), 8'388'608u);
    EXPECT_EQ(context->config.identifier, "com.quillfen.desktop");
}

// Every start-up failure ends the process with code 101, its text on standard error and in
// the log. Each case dies in a process of its own.
TEST_F(StartupTest, StartUpFailuresStopWithCode101AndAreLogged) {
    struct Case {
        const char* name;
        std::function<void(StartupSteps&)> change_steps;  // none: the program's own
        std::function<void()> in_the_dying_process;       // none: nothing more
        const char* standard_error;                      // a pattern
        const char* logged;                              // text the log gains
    };
    const Case cases[] = {
        {"the configuration fails",
         [](StartupSteps& steps) { steps.generate_context = []() -> AppContext { throw std::runtime_error("no assets"); }; },
         {}, "^failed to create the generated application configuration: thread panicked\n$",
         " failed to create the generated application configuration: thread panicked\n"},
        {"the configuration thread is refused", {}, [] { fail_next_thread_spawns_for_test(1); },
         "^unable to create thread with 8MiB stack: Resource temporarily unavailable \\(os error 11\\)\n$",
         " unable to create thread with 8MiB stack: Resource temporarily unavailable (os error 11)\n"},
        {"a service cannot start", {},
         [] {
             // No private runtime folder, and a temporary folder that is no folder: the
             // single-instance service has nowhere to listen. (Set here, in the dying
             // process only: the test's own temporary folders need TMPDIR.)
             ::unsetenv("XDG_RUNTIME_DIR");
             ::setenv("TMPDIR", "/dev/null", 1);
         },
         "^error while running Quillfen: create /dev/null/.*: Not a directory",
         " error while running Quillfen: create /dev/null/"},
        {"the window host cannot start",
         [](StartupSteps& steps) {
             steps.start_windows = [](std::shared_ptr<const AppContext>) -> Status { return fail("no free port"); };
         },
         {}, "^error while running Quillfen: no free port\n$", " error while running Quillfen: no free port\n"},
        {"the setup step fails",
         [](StartupSteps& steps) { steps.setup_app = [](App&) -> Status { return fail("the tray could not be built"); }; },
         {}, "^the tray could not be built\n$", " the tray could not be built\n"},
    };
    const auto log = log_file_path();
    ASSERT_TRUE(log.has_value());
    for (const auto& c : cases) {
        const std::size_t log_before = std::filesystem::exists(*log) ? std::filesystem::file_size(*log) : 0;
        TestPlatform platform;
        StartupSteps steps = program_steps();
        if (c.change_steps) c.change_steps(steps);
        EXPECT_EXIT(
            {
                if (c.in_the_dying_process) c.in_the_dying_process();
                (void)run_application(platform.app, platform.single_instance, Launch{{"q"}, "/"}, steps);
            },
            testing::ExitedWithCode(101), c.standard_error)
            << c.name;
        std::string written = test::read_all(*log);
        // Only what this case's process added (a rotation in between starts the file anew).
        if (written.size() >= log_before) written.erase(0, log_before);
        EXPECT_NE(written.find(c.logged), std::string::npos) << c.name << ": " << written;
    }
}

TEST(CheckInstall, OnlyAPackagedIdentityIsChecked) {
    struct Case {
        PackageIdentity identity;
        int checks;
    };
    const Case cases[] = {
        {Packaged{"Quillfen_1.0.4.0_x64__abc"}, 1},
        {NotPackaged{}, 0},
        {PackageUnreadable{87}, 0},
    };
    for (const auto& c : cases) {
        int checks = 0;
        check_install(c.identity, [&] { ++checks; });
        EXPECT_EQ(checks, c.checks) << c.identity.index();
    }
}

TEST(StartupOptions, TestControlNeedsTheFlagWithAPath) {
    EXPECT_EQ(parse_startup_options({"quillfen", "--test-control=/tmp/h.json"}).test_control_handover,
              std::filesystem::path("/tmp/h.json"));
    const std::vector<std::string> without[] = {
        {"quillfen"},
        {"quillfen", "--test-control="},
        {"quillfen", "--test-control", "/tmp/h.json"},
        {"--test-control=/tmp/h.json"},  // the program path is not a flag
        {"quillfen", "toggle"},
    };
    for (const auto& args : without) EXPECT_FALSE(parse_startup_options(args).test_control_handover.has_value());
}

// The display's keyboard, its clipboard for the paste and its windows in test mode only
// when asked; without the channel they are always the display's, and a flag alone changes
// nothing.
TEST(StartupOptions, X11FlagsOnlyWithTestControl) {
    struct Case {
        std::vector<std::string> args;
        bool x11_hotkey;
        bool x11_paste;
        bool x11_windows;
    };
    const Case cases[] = {
        {{"quillfen", "--test-control=/tmp/h.json", "--x11-hotkey"}, true, false, false},
        {{"quillfen", "--x11-hotkey", "--test-control=/tmp/h.json"}, true, false, false},
        {{"quillfen", "--test-control=/tmp/h.json"}, false, false, false},
        {{"quillfen", "--x11-hotkey"}, false, false, false},
        {{"quillfen", "--x11-hotkey=1", "--test-control=/tmp/h.json"}, false, false, false},
        {{"--x11-hotkey", "--test-control=/tmp/h.json"}, false, false, false},
        {{"quillfen", "--test-control=/tmp/h.json", "--x11-paste"}, false, true, false},
        {{"quillfen", "--x11-paste", "--x11-hotkey", "--test-control=/tmp/h.json"}, true, true, false},
        {{"quillfen", "--x11-paste"}, false, false, false},
        {{"quillfen", "--test-control=/tmp/h.json", "--x11-windows"}, false, false, true},
        {{"quillfen", "--x11-windows", "--x11-paste", "--test-control=/tmp/h.json"}, false, true, true},
        {{"quillfen", "--x11-windows"}, false, false, false},
    };
    for (const auto& c : cases) {
        const StartupOptions options = parse_startup_options(c.args);
        EXPECT_EQ(options.x11_hotkey, c.x11_hotkey) << c.args.back();
        EXPECT_EQ(options.x11_paste, c.x11_paste) << c.args.back();
        EXPECT_EQ(options.x11_windows, c.x11_windows) << c.args.back();
    }
}

// A service file only in test mode: without the channel no argument moves the program to
// another service.
TEST(StartupOptions, ServiceFileOnlyWithTestControl) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::filesystem::path> service_file;
    };
    const Case cases[] = {
        {{"quillfen", "--test-control=/tmp/h.json", "--service=/tmp/double.json"}, "/tmp/double.json"},
        {{"quillfen", "--service=/tmp/double.json", "--test-control=/tmp/h.json"}, "/tmp/double.json"},
        {{"quillfen", "--service=/tmp/double.json"}, std::nullopt},
        {{"quillfen", "--test-control=/tmp/h.json", "--service="}, std::nullopt},
        {{"quillfen", "--test-control=/tmp/h.json", "--service", "/tmp/double.json"}, std::nullopt},
        {{"--service=/tmp/double.json", "--test-control=/tmp/h.json"}, std::nullopt},  // the program path
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_startup_options(c.args).service_file, c.service_file) << c.args[1] << " " << c.args.back();
    }
}

// A longer pause of the paste only in test mode, in whole milliseconds up to a minute.
TEST(StartupOptions, PastePauseOnlyWithTestControl) {
    using std::chrono::milliseconds;
    struct Case {
        std::vector<std::string> args;
        std::optional<milliseconds> pause;
    };
    const Case cases[] = {
        {{"quillfen", "--test-control=/tmp/h.json", "--paste-pause-ms=3000"}, milliseconds(3000)},
        {{"quillfen", "--paste-pause-ms=3000"}, std::nullopt},
        {{"quillfen", "--test-control=/tmp/h.json", "--paste-pause-ms=60001"}, std::nullopt},
        {{"quillfen", "--test-control=/tmp/h.json", "--paste-pause-ms=-1"}, std::nullopt},
        {{"quillfen", "--test-control=/tmp/h.json", "--paste-pause-ms=12ms"}, std::nullopt},
        {{"quillfen", "--test-control=/tmp/h.json", "--paste-pause-ms="}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_startup_options(c.args).paste_pause, c.pause) << c.args.back();
}

}  // namespace
}  // namespace qf
