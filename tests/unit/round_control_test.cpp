/*
 * Drives a recording round through press, release and close against fakes, and checks the round
 * state, the HUD and the log on the way. A press passes a gate and opens the microphone, a release
 * fixes the closing time, and the close takes the round out and hands it to a finishing task. The
 * round reads two clocks moved by hand while timers run in real time, so tests that wait for a
 * timer shorten a duration in the config and poll. The recording limit, quota, probe flag and
 * refresh time are process-wide, so tests set the ones they depend on before pressing.
 */
#include "round/round_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "account/quota.hpp"
#include "dictation/audio.hpp"
#include "round/finish_round.hpp"
#include "round/round_state.hpp"
#include "state/i18n.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/round_fixture.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::RoundFixture;

// A monotonic clock a test moves by hand, starting at the real now (so the runtime's timers,
// which keep real time, stay in the future). Threads of a round (the reminder) may look at it
// after a test has ended, so there is one for the whole process.
class ManualClock final : public MonotonicClock {
public:
    MonotonicInstant now() const override { return m_now.copy(); }
    void advance(std::chrono::nanoseconds by) {
        // The lock is held across the read and the write, so another thread sees the time before
        // or after the step. The cast is needed where the steady clock ticks more coarsely than a
        // nanosecond.
        auto held = m_now.lock();
        *held += std::chrono::duration_cast<MonotonicInstant::duration>(by);
    }
    // Needed before each test because the clock is shared: one test may leave it a minute ahead of
    // real time.
    void restart() { m_now.set(std::chrono::steady_clock::now()); }

private:
    // Guarded because threads of a round may read it while the test advances it; mutable so that
    // the const now() can go through the guard.
    mutable Guarded<MonotonicInstant> m_now{std::chrono::steady_clock::now()};
};

class ManualWallClock final : public WallClock {
public:
    std::int64_t now_filetime() const override {
        // A FILETIME counts steps of 100 ns, so one second is 10,000,000 of them, added to the
        // value that stands for the Unix epoch.
        return FILETIME_UNIX_EPOCH + static_cast<std::int64_t>(m_secs.load()) * 10'000'000;
    }
    void set(std::uint64_t unix_secs) { m_secs.store(unix_secs); }

private:
    std::atomic<std::uint64_t> m_secs{0};
};

ManualClock& manual_clock() {
    static ManualClock* clock = new ManualClock;  // never destroyed: see above
    return *clock;
}

// Allocated once and never freed, like the monotonic clock, so a thread that outlives its test
// still reads a valid object.
ManualWallClock& manual_wall_clock() {
    static ManualWallClock* clock = new ManualWallClock;
    return *clock;
}

TEST(ReleaseTiming, TheCloseIsTheEarlierOfTheTailsEndAndTheLimit) {
    RoundConfig config;
    const MonotonicInstant start = std::chrono::steady_clock::now();
    struct Case {
        const char* name;
        std::chrono::milliseconds release_after;
        std::uint32_t limit_secs;
        std::chrono::milliseconds close_after;
    };
    // The close is the smaller of start + limit and release + tail. With the tail of 500 ms, a
    // release at 200 ms closes at 700 ms; one at 59,800 ms would close at 60,300 ms, so the limit
    // of 60,000 ms wins. A release at 61,000 ms gets a closing time that has already passed.
    const Case cases[] = {
        {"an early release records the tail too", 200ms, 60, 700ms},
        {"near the limit the limit wins", 59'800ms, 60, 60'000ms},
        {"exactly a tail before the limit", 59'500ms, 60, 60'000ms},
        {"a release after the limit closes at once, at the limit", 61'000ms, 60, 60'000ms},
        {"a one-second round", 100ms, 1, 600ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(release_close_at(start, c.limit_secs, start + c.release_after, config), start + c.close_after)
            << c.name;
    }
    config.limit_second = 10ms;  // the limit's granularity is the config's
    config.release_tail = 5ms;
    // The limit is 2 units of 10 ms, so 20 ms; the release plus its tail would be 18 + 5 = 23 ms,
    // and the earlier one is taken.
    EXPECT_EQ(release_close_at(start, 2, start + 18ms, config), start + 20ms);
}

TEST(LimitRefresh, AtMostEveryIntervalAndAClockSetBackMakesItDue) {
    struct Case {
        const char* name;
        std::uint64_t last, now;
        bool due;
    };
    // With an interval of 5, a gap of 3 is refused and a gap of exactly 5 is due. In the last row
    // the stored time lies 3,600 s ahead of now; waiting for it to pass would block refreshes for
    // an hour.
    const Case cases[] = {
        {"never asked", 0, 1'000, true},
        {"3 s later", 1'000, 1'003, false},
        {"5 s later", 1'000, 1'005, true},
        {"the clock went back an hour", 10'000, 6'400, true},
    };
    for (const auto& c : cases) {
        LIMIT_REFRESH_AT.store(c.last);
        EXPECT_EQ(claim_limit_refresh(c.now, 5), c.due) << c.name;
        // A granted claim stores the new time, a refused one leaves the old time alone, so
        // repeated refusals can't push the next refresh further away.
        EXPECT_EQ(LIMIT_REFRESH_AT.load(), c.due ? c.now : c.last) << c.name;
    }
    LIMIT_REFRESH_AT.store(0);
}

// Gives each test a fresh round fixture and log capture, with the config pointed at the two
// process-wide clocks. The config keeps their addresses, which stay valid even for round threads
// that run on after the test.
class RoundControl : public ::testing::Test {
protected:
    void SetUp() override {
        clock.restart();
        // A fixed base in Unix seconds; the tests for the quota reset and the limit refresh count
        // from this number.
        wall.set(1'700'000'000);
        config().clock = &clock;
        config().wall_clock = &wall;
    }
    RoundConfig& config() { return f.config; }
    void press(PressSource source = PressSource::TalkKey) { on_hotkey_pressed(f.app(), source, config()); }
    void release() { on_hotkey_released(f.app(), config()); }
    // This reader and the ones below lock the round state for a single field and let go on return.
    // Two calls are therefore not one snapshot, and a timer may change the state between them.
    std::optional<MonotonicInstant> close_at() { auto state = f.fake.round_state.lock(); return state->close_at; }
    std::optional<MonotonicInstant> started_at() { auto state = f.fake.round_state.lock(); return state->started_at; }
    std::optional<MonotonicInstant> released_at() { auto state = f.fake.round_state.lock(); return state->released_at; }
    std::uint32_t limit_secs() { auto state = f.fake.round_state.lock(); return state->limit_secs; }
    // An unchanged generation is how the tests prove that a call left the HUD alone, even where
    // the phase would look the same.
    std::uint64_t hud_generation() { auto state = f.fake.round_state.lock(); return state->hud_generation; }

    ManualClock& clock = manual_clock();
    ManualWallClock& wall = manual_wall_clock();
    RoundFixture f;
    test::LogCapture log;
};

TEST_F(RoundControl, APressOpensTheMicrophoneAndShowsListening) {
    press();
    EXPECT_EQ(f.phase(), Phase::Listening);
    EXPECT_TRUE(f.live());
    EXPECT_TRUE(f.hud_visible());
    EXPECT_EQ(f.round_id(), 1u);
    EXPECT_EQ(f.fake.microphone.streams_started(), 1);
    EXPECT_EQ(limit_secs(), 60u);
    // Exact equality works because the manual clock stands still between the press and this read.
    EXPECT_EQ(started_at(), clock.now());
    EXPECT_TRUE(log.contains("listening"));

    // A second press while listening does nothing.
    press();
    EXPECT_EQ(f.fake.microphone.streams_built(), 1);
    EXPECT_EQ(f.round_id(), 1u);
}

TEST_F(RoundControl, TheServersLimitIsCappedAtTwoMinutes) {
    // 300 s from the server is above the cap, so the round gets 120 s; the 60 s in the test above
    // pass through unchanged.
    RECORDING_LIMIT_CACHE.set(300);
    press();
    EXPECT_EQ(limit_secs(), 120u);
}

TEST_F(RoundControl, OnlyTheFirstReleaseCountsAndItClosesAfterTheTail) {
    press();
    clock.advance(200ms);
    release();
    const auto first = close_at();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, *started_at() + 200ms + config().release_tail);
    EXPECT_EQ(released_at(), *started_at() + 200ms);  // where the release-to-paste time begins
    EXPECT_EQ(f.phase(), Phase::Finishing);
    EXPECT_TRUE(f.live());  // the tail is still recorded
    const std::uint64_t generation = hud_generation();

    // If this second release counted, the release time would move to 300 ms and the close to 300
    // ms plus the tail. Both must stay where the release at 200 ms put them.
    clock.advance(100ms);
    release();
    EXPECT_EQ(close_at(), first);
    EXPECT_EQ(released_at(), *started_at() + 200ms);
    EXPECT_EQ(hud_generation(), generation);
}

TEST_F(RoundControl, ReleaseNearTheLimitClosesAtTheLimit) {
    // The limit is 60 units of 1 s. The release at 59,800 ms plus a tail of 500 ms would end at
    // 60,300 ms, so the close falls at 60,000 ms.
    config().limit_second = 1s;
    config().release_tail = 500ms;
    press();
    clock.advance(59'800ms);
    release();
    EXPECT_EQ(close_at(), *started_at() + 60s);
}

TEST_F(RoundControl, TheDelayedCloseHandsTheRoundToTheFinishingTask) {
    config().release_tail = 1ms;
    press();
    release();
    // The close runs from a timer in real time, not from the manual clock, so the test has to
    // poll. The phase is waited for separately, since the finishing task sets it later, after the
    // round has stopped being live.
    ASSERT_TRUE(test::eventually([&] { return !f.live(); }, "the close"));
    EXPECT_FALSE(close_at().has_value());
    // The silent microphone gave nothing: the finishing task refuses the empty clip.
    ASSERT_TRUE(f.wait_for_phase(Phase::Failed));
    EXPECT_EQ(f.detail(), t("error.no_audio"));
    EXPECT_TRUE(log.contains("capture peak=0.0000 last_level=0.0000"));
}

TEST_F(RoundControl, AKeyHeldPastTheLimitIsClosedByTheTimer) {
    // One unit of 5 ms makes the whole limit 5 ms, so the timer comes due almost at once although
    // the key is never released.
    config().limit_second = 5ms;
    RECORDING_LIMIT_CACHE.set(1);
    press();
    ASSERT_TRUE(log.wait_for("no release edge arrived; closing the round at the limit", test::EVENTUALLY_DEADLINE));
    ASSERT_TRUE(test::eventually([&] { return !f.live(); }, "the close"));
    EXPECT_FALSE(close_at().has_value());
}

// A round is no longer live before its finishing task has started: whoever waits for the
// finishing tasks (a test before its fakes go) must still wait for it.
TEST_F(RoundControl, ARoundOnItsWayFromTheCloseToItsTaskCountsAsFinishing) {
    press();
    std::optional<std::pair<bool, bool>> live_and_none;  // seen after the round left, before its task
    // The close logs this line after taking the round out and before starting its task, so the
    // observer runs exactly in that gap. A wait of 0 ms only asks the question: false means a
    // finishing task is still counted as outstanding.
    set_log_observer_for_test([&](std::string_view line) {
        if (line.starts_with("capture peak=")) {
            live_and_none = {f.live(), wait_for_finishing_tasks(std::chrono::milliseconds(0))};
        }
    });
    close_round(f.app(), 1, config());
    // The observer captures a local by reference, so it is removed before the test can return.
    set_log_observer_for_test({});
    ASSERT_TRUE(live_and_none.has_value());
    EXPECT_FALSE(live_and_none->first);
    EXPECT_FALSE(live_and_none->second);
}

// A press that lands after the close took the round out, before the close shows "working":
// the new round listens, and its HUD says so.
TEST_F(RoundControl, APressWhileTheCloseGoesOnKeepsTheNewRoundListening) {
    press();
    SharedCaptureBuffer first;
    {
        auto state = f.fake.round_state.lock();
        // A shared pointer to the first round's buffer is kept, so the test can still lock it
        // after the close has taken the capture out of the state.
        first = state->capture->capture_buffer;
    }
    // The close reads the level of the round it took out; until then it waits here. Another
    // thread holds that level, so that this one takes the round state with no other lock.
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder([&] {
        auto held = first->lock();
        holding.set_value();
        release.get_future().wait();
    });
    // The close may start only once the buffer is locked; otherwise it could run to its end first,
    // and the press would no longer land in the middle of it.
    holding.get_future().wait();
    std::thread closing([&] { close_round(f.app(), 1, config()); });
    const bool taken_out = test::eventually([&] { return !f.live(); }, "the round taken out");
    // A press while the first round is still live would do nothing, so it is made only after the
    // round has left.
    if (taken_out) press();
    release.set_value();
    holder.join();
    closing.join();
    // Asserted only after both joins: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process. For the same reason the holder is
    // released whether or not the round was taken out.
    ASSERT_TRUE(taken_out);
    ASSERT_EQ(f.round_id(), 2u);
    EXPECT_TRUE(f.live());
    // A close that showed "working" without checking for a newer round would have overwritten this
    // phase.
    EXPECT_EQ(f.phase(), Phase::Listening);
}

TEST_F(RoundControl, ACloseForAnOlderRoundOrASecondCloseDoesNothing) {
    press();
    // A close names its round by id, so a late timer of an earlier round can't end the current
    // one.
    close_round(f.app(), 7, config());  // not this round
    EXPECT_TRUE(f.live());
    EXPECT_EQ(f.phase(), Phase::Listening);
    close_round(f.app(), 1, config());
    EXPECT_FALSE(f.live());
    const std::uint64_t generation = hud_generation();
    // The id matches this time, but the round has already been taken out; the unchanged generation
    // shows that the HUD isn't updated twice.
    close_round(f.app(), 1, config());
    EXPECT_EQ(hud_generation(), generation);
}

// The press's gate, in order: the first condition that fails decides, and no microphone opens.
TEST_F(RoundControl, ThePressGateRefusesInItsOrder) {
    struct Case {
        const char* name;
        bool session, exhausted, limit, probe;
        Phase phase;
        std::string detail;
        const char* log_line;
    };
    // Each row passes the checks before its own and fails its own and the later ones: the first
    // row fails all four, the second three, the third two and the last only the probe. A gate that
    // checked in another order would show a different phase or detail.
    const std::vector<Case> cases = {
        {"no session comes first", false, true, false, true, Phase::NotSignedIn, "", "hotkey pressed while signed out"},
        {"then the credits", true, true, false, true, Phase::OutOfCredits,
         t_with("hud.out_of_credits_hours", "hours", "2"), "hotkey pressed with no credits left"},
        {"then the recording limit", true, false, false, true, Phase::Failed, t("error.limit_unknown"),
         nullptr},
        {"then the microphone probe", true, false, true, true, Phase::Failed, t("error.mic_consent_pending"),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.session) {
            ASSERT_TRUE(store_session(f.fake.credentials, f.session).has_value());
        } else {
            delete_session(f.fake.credentials);
        }
        // The reset lies 7,000 s after the wall clock's time, a little under two hours, which the
        // HUD text gives as 2.
        QUOTA_STATE.set(QuotaState{ResetAt{1'700'000'000 + 7000}, c.exhausted});
        RECORDING_LIMIT_CACHE.set(c.limit ? std::optional<std::uint32_t>(60) : std::nullopt);
        // The file goes along with the cached value, so that no stored limit can stand in for the
        // empty cache.
        std::filesystem::remove(f.app_data.app_dir() / "server-max-input-seconds");
        MIC_PROBE_ACTIVE.store(c.probe);
        press();
        EXPECT_EQ(f.phase(), c.phase);
        EXPECT_EQ(f.detail(), c.detail);
        EXPECT_TRUE(f.hud_visible());
        // Rows with no line here log their translated detail followed by a reason; those two lines
        // are checked after the loop.
        if (c.log_line) {
            EXPECT_TRUE(log.contains(c.log_line));
        }
        // The counter runs on over the rows, so zero means that no row so far has opened a stream.
        EXPECT_EQ(f.fake.microphone.streams_built(), 0);
        EXPECT_FALSE(f.live());
    }
    EXPECT_TRUE(log.contains(t("error.mic_consent_pending") + ": microphone consent prompt still open"));
    EXPECT_TRUE(log.contains(t("error.limit_unknown") + ": no recording limit from the server yet"));
}

TEST_F(RoundControl, MicrophoneFailuresAreShownAndAccessDeniedOpensThePrivacyPage) {
    struct Case {
        InputError error;
        std::string detail;
        bool privacy_page;
    };
    const Case cases[] = {
        {InputError{InputFailure::AccessDenied, "access refused"}, t("error.mic_access_off"), true},
        {InputError{InputFailure::Unavailable, "device busy"}, t("error.mic_unavailable"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.detail);
        // This line stands for the attempt to open the page, which lets the test see the attempt
        // without a settings window.
        const std::string privacy_line = "open microphone settings: this system has no microphone privacy page";
        // The log keeps the lines of earlier rows, so the count is compared with the one before
        // the press: one more for access denied, none for a busy device.
        const int pages_before = log.count(privacy_line);
        f.fake.microphone.fail_build(c.error);
        press();
        EXPECT_EQ(f.phase(), Phase::Failed);
        EXPECT_EQ(f.detail(), c.detail);
        EXPECT_EQ(log.count(privacy_line) - pages_before, c.privacy_page ? 1 : 0);
        // The log joins the text shown to the user with the device's own error, which the HUD
        // leaves out.
        EXPECT_TRUE(log.contains(c.detail + ": build input stream: " + c.error.detail));
        EXPECT_FALSE(f.live());
    }
}

TEST_F(RoundControl, PressesWithoutALimitAskForTheStatsAtMostEveryFiveSeconds) {
    RECORDING_LIMIT_CACHE.set(std::nullopt);
    std::filesystem::remove(f.app_data.app_dir() / "server-max-input-seconds");
    auto refreshes = [&] {
        int n = 0;
        // rfind with position 0 matches only at the start of the call's text, and the comparison
        // adds 1 for a match and 0 otherwise.
        for (const auto& call : f.fake.account_effects.calls()) n += call.rfind("tray quota", 0) == 0;
        return n;
    };
    press();
    EXPECT_EQ(refreshes(), 1);
    wall.set(1'700'000'003);
    press();
    EXPECT_EQ(refreshes(), 1);
    // 5 s after the first press, the last one that asked. Had the refused press at 3 s restarted
    // the interval, only 2 s would have passed and this one would be refused too.
    wall.set(1'700'000'005);
    press();
    EXPECT_EQ(refreshes(), 2);
    // The clock set back by an hour: due again, not in an hour.
    wall.set(1'700'000'005 - 3600);
    press();
    EXPECT_EQ(refreshes(), 3);
}

// Which hold a refusal gets: every hold but the expected one is an hour, so the HUD goes back
// to idle only when the expected one was used.
TEST_F(RoundControl, EachRefusalIsHeldForItsOwnTime) {
    using Hold = std::chrono::milliseconds RoundConfig::*;
    // A row names its expected hold as a pointer to a RoundConfig member, so the loop can shorten
    // that one field without a branch for each case.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        PressSource source;
        bool then_release;
        Hold hold;
    };
    auto signed_out = [&] { delete_session(f.fake.credentials); };
    auto no_credits = [&] { QUOTA_STATE.set(QuotaState{ResetNotGiven{}, true}); };
    auto no_limit = [&] {
        RECORDING_LIMIT_CACHE.set(std::nullopt);
        std::filesystem::remove(f.app_data.app_dir() / "server-max-input-seconds");
    };
    auto probing = [&] { MIC_PROBE_ACTIVE.store(true); };
    // A toggle's hold runs from the press, with separate fields for a missing limit and for an
    // open probe. A held key uses the same hold for both reasons tried. Releasing the key switches
    // to a hold picked by the kind of refusal: not signed in, out of credits or failed.
    const std::vector<Case> cases = {
        {"signed out, toggle", signed_out, PressSource::Toggle, false, &RoundConfig::toggle_refusal_hold},
        {"no credits, toggle", no_credits, PressSource::Toggle, false, &RoundConfig::toggle_refusal_hold},
        {"no limit, toggle", no_limit, PressSource::Toggle, false, &RoundConfig::toggle_limit_refusal_hold},
        {"probe, toggle", probing, PressSource::Toggle, false, &RoundConfig::mic_failure_hold},
        {"signed out, key held", signed_out, PressSource::TalkKey, false, &RoundConfig::key_refusal_hold},
        {"no limit, key held", no_limit, PressSource::TalkKey, false, &RoundConfig::key_refusal_hold},
        {"signed out, key released", signed_out, PressSource::TalkKey, true, &RoundConfig::release_hold_not_signed_in},
        {"no credits, key released", no_credits, PressSource::TalkKey, true,
         &RoundConfig::release_hold_out_of_credits},
        {"no limit, key released", no_limit, PressSource::TalkKey, true, &RoundConfig::release_hold_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a state in which a press would be accepted, so the refusal comes
        // from its own arrange step and not from what the row before left behind.
        ASSERT_TRUE(store_session(f.fake.credentials, f.session).has_value());
        reset_quota_module_for_test();
        set_server_recording_limit(60);
        MIC_PROBE_ACTIVE.store(false);
        config() = test::patient_round_config();
        // The config was replaced as a whole, which dropped the clocks set up for the test, so
        // they are put in again.
        config().clock = &clock;
        config().wall_clock = &wall;
        // Only this hold ends within the test's wait; if the code picked another, the phase would
        // not return to idle in time.
        config().*c.hold = 1ms;
        c.arrange();
        press(c.source);
        ASSERT_NE(f.phase(), Phase::Idle);
        ASSERT_TRUE(f.hud_visible());
        if (c.then_release) {
            release();
            EXPECT_TRUE(log.contains("refusal held until release"));
        }
        ASSERT_TRUE(f.wait_for_phase(Phase::Idle));
        EXPECT_TRUE(test::eventually([&] { return !f.hud_visible(); }, "the HUD to hide"));
    }
    // The flag is process-wide and the probe row sets it, so it is cleared for the tests that
    // follow.
    MIC_PROBE_ACTIVE.store(false);
}

TEST_F(RoundControl, AReleaseWithoutALiveRoundOrARefusalShownDoesNothing) {
    // For example the release of a key held past the limit: the round is already working.
    for (Phase shown : {Phase::Idle, Phase::Working, Phase::Finishing, Phase::Listening}) {
        // Sets the phase alone, with no round behind it, so even "listening" has nothing to close.
        // The release must then leave both the phase and the HUD generation as they are.
        set_phase(f.app(), shown, "");
        const std::uint64_t generation = hud_generation();
        release();
        EXPECT_EQ(f.phase(), shown);
        EXPECT_EQ(hud_generation(), generation);
    }
    EXPECT_FALSE(log.contains("refusal held until release"));
}

TEST_F(RoundControl, APoisonedRoundStateEndsPressAndReleaseQuietly) {
    // Both calls need the round state, so with it poisoned they have to give up without throwing
    // and before a microphone is opened.
    f.fake.round_state.poison_for_test();
    press();
    release();
    EXPECT_EQ(f.fake.microphone.streams_built(), 0);
    // The poison is lifted before the phase is read; idle then shows that neither call changed it.
    f.fake.round_state.clear_poison_for_test();
    EXPECT_EQ(f.phase(), Phase::Idle);
}

TEST_F(RoundControl, ANewPressAfterTheCloseStartsTheNextRound) {
    press();
    close_round(f.app(), 1, config());
    // The press does not wait for the first round's finishing task, which may still be running or
    // may already have refused its empty clip. Either way the second round is the one shown.
    press();
    EXPECT_EQ(f.round_id(), 2u);
    EXPECT_EQ(f.phase(), Phase::Listening);
    EXPECT_TRUE(f.live());
}

}  // namespace
}  // namespace qf
