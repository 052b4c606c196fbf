#pragma once
// An App made of fakes, for tests of code that takes the application handle. Its main loop
// runs on a thread of its own, or on the test's, as start-up runs it.

#include <ostream>
#include <thread>

#include "account/api.hpp"
#include "state/app.hpp"
#include "base/guarded.hpp"
#include "base/task_runtime.hpp"
#include "paste/inject.hpp"
#include "round/round_state.hpp"
#include "support/recording_account_effects.hpp"
#include "platform/fake/clipboard.hpp"
#include "platform/fake/credential_store.hpp"
#include "platform/fake/foreground_window.hpp"
#include "platform/fake/file_microphone.hpp"
#include "platform/fake/http.hpp"
#include "platform/fake/hotkey.hpp"
#include "platform/fake/input_method.hpp"
#include "platform/fake/key_simulator.hpp"
#include "platform/fake/recording_speaker.hpp"
#include "platform/fake/url_opener.hpp"
#include "platform/fake/window_host.hpp"
#include "platform/linux/loopback_listener.hpp"
#include "platform/linux/tray.hpp"
#include "platform/main_loop.hpp"

namespace qf {

// A failing expectation on a phase prints its name, not its number.
inline void PrintTo(Phase phase, std::ostream* out) { *out << phase_log_name(phase); }

}  // namespace qf

namespace qf::test {

// Who runs the main loop.
enum class LoopRunner {
    OwnThread,  // a thread of the fake's, running before the constructor returns
    Caller,     // the test, as start-up does (run_application runs it)
};

// Pastes without pauses and a modifier wait of a moment; the clean-up waits far longer than
// any test takes to act in between (expire_cleanup_delay_for_test ends it).
[[nodiscard]] PasteConfig fast_paste_config();

class FakeApp {
public:
    explicit FakeApp(LoopRunner runner = LoopRunner::OwnThread);
    ~FakeApp();
    FakeApp(const FakeApp&) = delete;
    FakeApp& operator=(const FakeApp&) = delete;

    // Declared first so that they outlive the runtime's tasks and the round's streams.
    FileMicrophone microphone;
    RecordingSpeaker speaker;
    Guarded<RoundState> round_state;
    FakeCredentialStore credentials;
    FakeHttp http;
    const Api api{http, "https://service.test"};
    FakeClipboard clipboard;
    FakeKeyboard keyboard;
    FakeForegroundWindow foreground;
    FakeInputMethod input_method;
    // Short pauses; the clean-up's delay long enough that a test acts within it.
    Paster paster{{clipboard, keyboard, foreground, input_method}, fast_paste_config()};

    MainLoop main_loop;
    FakeWindowHost windows;
    FakeUrlOpener url_opener;
    InMemoryTray tray{main_loop, windows};
    FakeHotkeyService hotkeys;
    // Real sockets on 127.0.0.1: the tests play the browser.
    SocketLoopbackNetwork loopback;
    RecordingAccountEffects account_effects;
    // Made last, so it ends (and waits for its running tasks, such as a HUD reset that is
    // hiding the window) before anything a task may reach goes away.
    TaskRuntime runtime{2};
    App app{main_loop,  runtime, windows,     url_opener, tray,     hotkeys,         round_state,
            microphone, speaker, credentials, api,        loopback, account_effects, paster};

    // Runs `fn` on the loop's thread and waits for it.
    void on_main(const std::function<void()>& fn);

private:
    std::thread m_loop_thread;
};

}  // namespace qf::test
