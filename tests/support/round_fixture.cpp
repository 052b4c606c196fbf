/*
 * Puts a test into a known signed-in state and takes it down again. The constructor resets the
 * process-wide quota, limit and microphone-probe state before it stores the session and creates
 * the hidden HUD window; the destructor ends the round and waits for its tasks while the fake
 * application still exists. In between, the small readers each lock the round state for one value,
 * so two calls in a row may see different moments.
 */
#include "support/round_fixture.hpp"

#include "account/quota.hpp"
#include "dictation/audio.hpp"
#include "round/finish_round.hpp"
#include "round/live_round.hpp"
#include "support/eventually.hpp"

namespace qf::test {

Session lasting_session(std::string token, std::string user_id) {
    return Session{std::move(token), "client-1", 4102444800, "someone@example.com", std::move(user_id)};
}

RoundConfig patient_round_config() {
    using std::chrono::hours;
    RoundConfig config;
    config.limit_second = hours(1);
    config.release_tail = hours(1);
    config.key_refusal_hold = hours(1);
    config.toggle_refusal_hold = hours(1);
    config.toggle_limit_refusal_hold = hours(1);
    config.mic_failure_hold = hours(1);
    config.release_hold_not_signed_in = hours(1);
    config.release_hold_failed = hours(1);
    config.release_hold_out_of_credits = hours(1);
    config.finish_refusal_hold = hours(1);
    config.out_of_credits_hold = hours(1);
    config.signin_window_delay = hours(1);
    // The exception among the hours: this period stays at 5 ms, so a test need not shorten it.
    config.audio_follow_period = std::chrono::milliseconds(5);
    return config;
}

RoundFixture::RoundFixture() {
    reset_quota_module_for_test();
    LIMIT_REFRESH_AT.store(0);
    MIC_PROBE_ACTIVE.store(false);
    set_server_recording_limit(60);
    // The member initialisers have run by now, so APPDATA already points at the temporary folder
    // and `session` is filled in.
    EXPECT_TRUE(store_session(fake.credentials, session).has_value());
    WindowOptions hud;
    hud.label = std::string(HUD_LABEL);
    hud.page = "index.html";
    hud.inner_size = HUD_SIZE;
    hud.visible = false;
    EXPECT_TRUE(fake.windows.create_window(hud).has_value());
}

RoundFixture::~RoundFixture() {
    // A test that left the round state poisoned must not keep the teardown from using it.
    fake.round_state.clear_poison_for_test();
    (void)end_live_round(fake.app);
    // Members are destroyed after this body, so a finishing task still running past this point
    // could reach a `fake` that is gone.
    EXPECT_TRUE(wait_for_finishing_tasks(EVENTUALLY_DEADLINE));
    MIC_PROBE_ACTIVE.store(false);
    reset_quota_module_for_test();
}

Phase RoundFixture::phase() {
    auto state = fake.round_state.lock();
    return state->phase;
}
std::string RoundFixture::detail() {
    auto state = fake.round_state.lock();
    return state->detail;
}
bool RoundFixture::live() {
    auto state = fake.round_state.lock();
    return state->capture.has_value();
}
std::uint64_t RoundFixture::round_id() {
    auto state = fake.round_state.lock();
    return state->round_id;
}

bool RoundFixture::hud_visible() {
    auto window = fake.windows.window(HUD_LABEL);
    // With no HUD window the answer is false, the same as for a hidden one.
    return window && window->visible;
}

::testing::AssertionResult RoundFixture::wait_for_phase(Phase expected) {
    return eventually([&] { return phase() == expected; }, std::string("phase ") + std::string(phase_json(expected)));
}

}  // namespace qf::test
