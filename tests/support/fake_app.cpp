#include "support/fake_app.hpp"

#include <future>

#include "dictation/recording_cue_player.hpp"
#include "support/eventually.hpp"

namespace qf::test {

FakeApp::FakeApp(LoopRunner runner) {
    if (runner != LoopRunner::OwnThread) return;
    std::promise<void> ready;
    auto running = ready.get_future();
    m_loop_thread = std::thread([this, &ready] { main_loop.run([&ready] { ready.set_value(); }); });
    running.wait();
}

FakeApp::~FakeApp() {
    // A loop the test ran has ended by now; asking again is harmless.
    main_loop.request_exit(0);
    if (m_loop_thread.joinable()) m_loop_thread.join();
    // A reminder's thread plays on the speaker and may run on after its handle is gone: it
    // ends before the speaker does.
    {
        auto state = round_state.lock();
        state->reminder.reset();
    }
    EXPECT_TRUE(wait_for_reminder_threads(EVENTUALLY_DEADLINE));
}

PasteConfig fast_paste_config() {
    PasteConfig config;
    config.before_paste = std::chrono::milliseconds(0);
    config.write_to_keys = std::chrono::milliseconds(0);
    config.cleanup_delay = std::chrono::minutes(10);
    config.modifier_poll_interval = std::chrono::milliseconds(1);
    config.modifier_wait_limit = std::chrono::milliseconds(20);
    return config;
}

void FakeApp::on_main(const std::function<void()>& fn) { (void)main_loop.run_on_main(fn); }

}  // namespace qf::test
