/*
 * Checks the snapshot that the HUD page polls: phase, detail, level, times and talk key, read from
 * the shared round state, the capture buffer and the settings. Each test puts the round into some
 * state, calls current_phase() with a chosen instant and looks at the payload or its JSON.
 * Poisoned locks are part of the contract: the reading falls back to plain values instead of
 * failing. The last test turns to the sign-in questions, which are answered from the stored
 * session.
 */
#include "commands/current_phase.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "account/session_store.hpp"
#include "base/clock.hpp"
#include "state/settings.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// Sets up one fake app with an idle round for each test. LAST_HUD_PHASE is global and outlives the
// fixture, so it is emptied before a test and its poison cleared afterwards; otherwise one test's
// last phase would decide whether the next one logs a line.
class CurrentPhase : public ::testing::Test {
protected:
    void SetUp() override { LAST_HUD_PHASE.set({}); }
    void TearDown() override {
        m_fake.round_state.clear_poison_for_test();
        LAST_HUD_PHASE.clear_poison_for_test();
    }

    // A round whose microphone opened at `m_start`, its buffer at `level`.
    SharedCaptureBuffer open_capture(Phase phase, float level, std::uint32_t limit_secs = 120) {
        // The level is written and the buffer lock released before the round lock is taken, so the
        // two are not held together here. The buffer is returned so that a test can still reach
        // it, for instance to poison it, once the round shares it.
        auto buffer = std::make_shared<Guarded<CaptureBuffer>>();
        {
            auto b = buffer->lock();
            b->level = level;
        }
        auto state = m_fake.round_state.lock();
        state->capture = Capture{nullptr, buffer};
        state->started_at = m_start;
        state->limit_secs = limit_secs;
        state->phase = phase;
        state->detail = "";
        return buffer;
    }

    // Members are built in this order and destroyed in reverse, so the app data folder outlives
    // the fake app.
    test::ScopedAppData m_app_data;
    test::FakeApp m_fake;
    // Fixed once per test. Later instants are made by adding to it, so no test has to sleep and
    // the elapsed times come out exact.
    const MonotonicInstant m_start = std::chrono::steady_clock::now();
};

// The time left is rounded up to whole seconds and shown only from 10 down to 1. At 109'999 of
// 120'000 ms there are 10'001 ms left, which makes 11 and is hidden; one millisecond later it is
// 10 and shown. A limit of 5 s is inside that range from the start.
TEST(RemainingSeconds, RoundsUpAndShowsOnlyTheLastTenSeconds) {
    const struct {
        std::uint32_t limit_secs;
        std::uint64_t elapsed_ms;
        std::optional<std::uint32_t> remaining;
    } cases[] = {
        {120, 110'000, 10},
        {120, 109'999, std::nullopt},  // 11 s left, rounded up
        {120, 119'001, 1},
        {120, 119'999, 1},
        {120, 120'000, std::nullopt},  // nothing left
        {120, 120'500, std::nullopt},  // past the limit
        {120, 0, std::nullopt},
        {5, 0, 5},
        {1, 999, 1},
        {0, 0, std::nullopt},
        {std::numeric_limits<std::uint32_t>::max(), 0, std::nullopt},  // no overflow
        {std::numeric_limits<std::uint32_t>::max(), std::uint64_t{std::numeric_limits<std::uint32_t>::max()} * 1000 - 1,
         1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remaining_seconds(c.limit_secs, c.elapsed_ms), c.remaining) << c.limit_secs << " s, " << c.elapsed_ms
                                                                              << " ms";
    }
}

TEST_F(CurrentPhase, IdleHasNoLevelTimesAndReadsTheTalkKeyFromSettings) {
    Settings settings = settings_default();
    settings.hotkey = "Ctrl+Shift+KeyD";
    ASSERT_TRUE(write_settings(settings).has_value());

    const Json payload = phase_payload_json(current_phase(m_fake.app, m_start));
    // Without an open microphone the time keys are present and null, not left out, while the level
    // is a plain zero.
    EXPECT_EQ(payload, (Json{{"phase", "idle"},
                             {"detail", ""},
                             {"level", 0.0},
                             {"elapsed", nullptr},
                             {"elapsedMs", nullptr},
                             {"limit", nullptr},
                             {"remaining", nullptr},
                             {"releaseEdge", true},
                             {"flat", false},
                             {"hotkey", "Ctrl+Shift+KeyD"}}));
}

TEST_F(CurrentPhase, TimesFollowTheOpenMicrophoneThroughListeningAndFinishing) {
    open_capture(Phase::Listening, 0.25f);
    // 110 s into a limit of 120 s is the first moment at which the countdown appears. The level
    // 0.25 has an exact binary form, so it survives the change from float to double and can be
    // compared for equality.
    PhasePayload listening = current_phase(m_fake.app, m_start + 110'000ms);
    EXPECT_EQ(listening.phase, Phase::Listening);
    EXPECT_EQ(listening.level, std::optional<double>(0.25));
    EXPECT_EQ(listening.elapsed_secs, std::optional<std::uint64_t>(110));
    EXPECT_EQ(listening.elapsed_ms, std::optional<std::uint64_t>(110'000));
    EXPECT_EQ(listening.limit_secs, std::optional<std::uint32_t>(120));
    EXPECT_EQ(listening.remaining_secs, std::optional<std::uint32_t>(10));

    // Released, the capture still open: elapsed keeps counting.
    {
        auto state = m_fake.round_state.lock();
        state->phase = Phase::Finishing;
    }
    // Elapsed seconds are cut down and remaining seconds rounded up: 119'001 ms gives 119 elapsed,
    // and the 999 ms left give 1.
    PhasePayload finishing = current_phase(m_fake.app, m_start + 119'001ms);
    EXPECT_EQ(finishing.phase, Phase::Finishing);
    EXPECT_EQ(finishing.elapsed_secs, std::optional<std::uint64_t>(119));
    EXPECT_EQ(finishing.elapsed_ms, std::optional<std::uint64_t>(119'001));
    EXPECT_EQ(finishing.remaining_secs, std::optional<std::uint32_t>(1));

    // A clock reading before the start counts as no time at all.
    PhasePayload early = current_phase(m_fake.app, m_start - 5s);
    EXPECT_EQ(early.elapsed_ms, std::optional<std::uint64_t>(0));

    // Working: the capture is closed.
    {
        auto state = m_fake.round_state.lock();
        state->capture.reset();
        state->phase = Phase::Working;
    }
    // started_at and limit_secs are still set in the round. It is the missing capture that turns
    // the times to none and the level to zero, so stale values from a finished recording do not
    // show.
    PhasePayload working = current_phase(m_fake.app, m_start + 121s);
    EXPECT_EQ(working.phase, Phase::Working);
    EXPECT_EQ(working.level, std::optional<double>(0.0));
    EXPECT_EQ(working.elapsed_secs, std::nullopt);
    EXPECT_EQ(working.elapsed_ms, std::nullopt);
    EXPECT_EQ(working.limit_secs, std::nullopt);
    EXPECT_EQ(working.remaining_secs, std::nullopt);
}

TEST_F(CurrentPhase, AnOpenMicrophoneWithoutAStartHasALevelButNoTimes) {
    open_capture(Phase::Listening, 0.5f);
    {
        auto state = m_fake.round_state.lock();
        state->started_at.reset();
    }
    PhasePayload payload = current_phase(m_fake.app, m_start);
    EXPECT_EQ(payload.level, std::optional<double>(0.5));
    EXPECT_EQ(payload.elapsed_secs, std::nullopt);
    // The limit is withheld along with the elapsed time although limit_secs is still 120: without
    // a start there is nothing to measure it against.
    EXPECT_EQ(payload.limit_secs, std::nullopt);
}

TEST_F(CurrentPhase, ANonFiniteLevelIsNullAndAPoisonedBufferReadsZero) {
    // JSON has no way to write NaN or infinity, so such a level has to arrive as null. The elapsed
    // time beside it is unaffected.
    for (float level : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        open_capture(Phase::Listening, level);
        const Json payload = phase_payload_json(current_phase(m_fake.app, m_start + 1s));
        EXPECT_TRUE(payload["level"].is_null()) << level;
        EXPECT_EQ(payload["elapsed"], 1);
    }
    SharedCaptureBuffer buffer = open_capture(Phase::Listening, 0.75f);
    buffer->poison_for_test();
    PhasePayload payload = current_phase(m_fake.app, m_start + 1s);
    // The times come from the round state and not from the buffer, so losing the buffer costs only
    // the level.
    EXPECT_EQ(payload.level, std::optional<double>(0.0));
    EXPECT_EQ(payload.elapsed_secs, std::optional<std::uint64_t>(1));
}

TEST_F(CurrentPhase, APoisonedRoundLockReadsAsIdle) {
    open_capture(Phase::Listening, 0.5f);
    {
        auto state = m_fake.round_state.lock();
        state->detail = "something";
    }
    // Poisoned with a capture open and a detail set, to show that none of what the round held
    // leaks into the reply.
    m_fake.round_state.poison_for_test();
    PhasePayload payload = current_phase(m_fake.app, m_start + 3s);
    EXPECT_EQ(payload.phase, Phase::Idle);
    EXPECT_EQ(payload.detail, "");
    EXPECT_EQ(payload.level, std::optional<double>(0.0));
    EXPECT_EQ(payload.elapsed_ms, std::nullopt);
    EXPECT_EQ(payload.remaining_secs, std::nullopt);
}

TEST_F(CurrentPhase, TheLogNamesEachChangeOfThePolledPhaseOnce) {
    test::LogCapture log;
    // A thousand polls of an unchanged phase may add one line only. The memo starts empty, so even
    // the first Idle counts as a change.
    for (int i = 0; i < 1000; ++i) (void)current_phase(m_fake.app, m_start);
    open_capture(Phase::Listening, 0.1f);
    (void)current_phase(m_fake.app, m_start);
    {
        auto state = m_fake.round_state.lock();
        state->capture.reset();
        state->phase = Phase::Failed;
        state->detail = "a failure";
    }
    EXPECT_EQ(current_phase(m_fake.app, m_start).detail, "a failure");
    {
        auto state = m_fake.round_state.lock();
        state->phase = Phase::Idle;
    }
    (void)current_phase(m_fake.app, m_start);

    std::vector<std::string> seen;
    for (const std::string& line : log.lines()) {
        if (line.starts_with("hud page saw ")) seen.push_back(line);
    }
    // The second Idle is logged again because the memo holds just the last phase seen, not all
    // phases seen so far.
    EXPECT_EQ(seen, (std::vector<std::string>{"hud page saw Idle", "hud page saw Listening", "hud page saw Failed",
                                              "hud page saw Idle"}));

    // A poisoned memo skips the line and the reply is unchanged.
    LAST_HUD_PHASE.poison_for_test();
    {
        auto state = m_fake.round_state.lock();
        state->phase = Phase::Working;
    }
    EXPECT_EQ(current_phase(m_fake.app, m_start).phase, Phase::Working);
    EXPECT_FALSE(log.contains("hud page saw Working"));
}

TEST_F(CurrentPhase, SignInQuestionsFollowTheValidStoredSession) {
    EXPECT_FALSE(auth_status(m_fake.app));
    EXPECT_EQ(account_email(m_fake.app), std::nullopt);

    // Expiry is counted in seconds on the same clock as unix_now_secs(), so 3600 ahead is valid
    // and one second back is expired.
    const auto now = static_cast<std::int64_t>(unix_now_secs());
    Session session{"token", "client", now + 3600, "", "user-1"};
    ASSERT_TRUE(store_session(m_fake.credentials, session).has_value());
    EXPECT_TRUE(auth_status(m_fake.app));
    EXPECT_EQ(account_email(m_fake.app), std::optional<std::string>(""));  // empty, not none

    session.email = "someone@example.com";
    ASSERT_TRUE(store_session(m_fake.credentials, session).has_value());
    EXPECT_EQ(account_email(m_fake.app), std::optional<std::string>("someone@example.com"));

    // The session stays in the store with its address filled in. Expiry alone makes both answers
    // those of a signed-out user.
    session.expires_at = now - 1;
    ASSERT_TRUE(store_session(m_fake.credentials, session).has_value());
    EXPECT_FALSE(auth_status(m_fake.app));
    EXPECT_EQ(account_email(m_fake.app), std::nullopt);
}

}  // namespace
}  // namespace qf
