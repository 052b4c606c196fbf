/*
 * Checks how the helpers for a live round read and tear down the round state shared through a fake
 * app. Each test fills that state under its lock inside an inner block, so the lock is released
 * before the helper under test runs, and afterwards reads back the state or the number of open
 * microphone streams. A poisoned lock makes both helpers answer false.
 */
#include "round/live_round.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "round/round_state.hpp"
#include "support/fake_app.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(RoundInFlight, IsListeningFinishingOrWorking) {
    test::FakeApp fake;
    for (Phase p : {Phase::Idle, Phase::Listening, Phase::Finishing, Phase::Working, Phase::NotSignedIn,
                    Phase::Failed, Phase::OutOfCredits}) {
        {
            auto state = fake.round_state.lock();
            state->phase = p;
        }
        EXPECT_EQ(round_in_flight(fake.app), p == Phase::Listening || p == Phase::Finishing || p == Phase::Working)
            << phase_json(p);
    }
    {
        // Listening has just been shown to answer true, so the false expected below can only come
        // from the poisoned lock.
        auto state = fake.round_state.lock();
        state->phase = Phase::Listening;
    }
    fake.round_state.poison_for_test();  // a poisoned lock counts as no round
    EXPECT_FALSE(round_in_flight(fake.app));
    fake.round_state.clear_poison_for_test();
}

TEST(EndLiveRound, StopsTheMicrophoneAndReminderButLeavesPhaseAndCounters) {
    test::FakeApp fake;
    auto capture = open_capture(fake.microphone, 10);
    ASSERT_TRUE(capture.has_value());
    ASSERT_EQ(fake.microphone.streams_open(), 1);
    bool upload_dropped = false;
    {
        auto state = fake.round_state.lock();
        state->capture = std::move(*capture);
        state->reminder = start_reminder(fake.speaker, std::chrono::steady_clock::now(), 10);
        // The pointer is null but still owns its deleter, which runs when the last owner lets go.
        // Comparing it with null would hold even before the call, so the flag is what proves the
        // release.
        state->stream_upload = std::shared_ptr<StreamUpload>(nullptr, [&](StreamUpload*) { upload_dropped = true; });
        state->close_at = std::chrono::steady_clock::now();
        state->started_at = std::chrono::steady_clock::now();
        state->phase = Phase::Listening;
        state->round_id = 7;
        state->hud_generation = 9;
        state->limit_secs = 10;
    }

    EXPECT_TRUE(end_live_round(fake.app));
    EXPECT_EQ(fake.microphone.streams_open(), 0);
    EXPECT_TRUE(upload_dropped);
    {
        auto state = fake.round_state.lock();
        EXPECT_FALSE(state->capture.has_value());
        EXPECT_FALSE(state->reminder.has_value());
        EXPECT_EQ(state->stream_upload, nullptr);
        EXPECT_FALSE(state->close_at.has_value());
        // The start time, phase, ids and limit must outlive the teardown.
        EXPECT_TRUE(state->started_at.has_value());
        EXPECT_EQ(state->phase, Phase::Listening);
        EXPECT_EQ(state->round_id, 7u);
        EXPECT_EQ(state->hud_generation, 9u);
        EXPECT_EQ(state->limit_secs, 10u);
    }
    EXPECT_FALSE(end_live_round(fake.app));  // nothing live any more
}

TEST(EndLiveRound, APoisonedLockLeavesTheRoundAlone) {
    test::FakeApp fake;
    auto capture = open_capture(fake.microphone, 10);
    ASSERT_TRUE(capture.has_value());
    {
        auto state = fake.round_state.lock();
        state->capture = std::move(*capture);
    }
    fake.round_state.poison_for_test();
    EXPECT_FALSE(end_live_round(fake.app));
    fake.round_state.clear_poison_for_test();
    // The stream is still open, so the refused call did not touch the capture, and the test has to
    // release it by hand.
    EXPECT_EQ(fake.microphone.streams_open(), 1);
    auto state = fake.round_state.lock();
    state->capture.reset();
}

}  // namespace
}  // namespace qf
