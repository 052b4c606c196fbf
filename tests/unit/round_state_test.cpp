/*
 * Checks the round state and the HUD window that shows it, on a fake app whose windows, events and
 * timers a test can inspect. A phase change stores the phase and detail, adds one to the
 * generation and sends an event. A delayed reset remembers a generation and, when its timer fires,
 * returns to idle and hides the HUD if that generation is still current; a phase change or an
 * accepted release in between stops it. Resets run on the runtime's timers, so tests that schedule
 * one wait for a log line, a stored phase or a later timer before they look at the result.
 */
#include "round/round_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "state/i18n.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// The window starts hidden, so a test that later finds it visible knows that a show did it. When
// creation fails, ASSERT_TRUE returns from this helper alone and the calling test goes on.
void create_hud(test::FakeApp& fake) {
    WindowOptions options;
    options.label = "hud";
    options.page = "index.html";
    options.inner_size = HUD_SIZE;
    options.visible = false;
    ASSERT_TRUE(fake.windows.create_window(options).has_value());
}

// The lock is held for this one read and released on return. Two such helpers called in a row are
// two separate snapshots, and a reset may run between them.
std::uint64_t generation(test::FakeApp& fake) {
    auto state = fake.round_state.lock();
    return state->hud_generation;
}
Phase phase(test::FakeApp& fake) {
    auto state = fake.round_state.lock();
    return state->phase;
}
std::string detail(test::FakeApp& fake) {
    auto state = fake.round_state.lock();
    return state->detail;
}

// The phase and detail RoundState holds as each event goes out, read at that moment: before
// a reset scheduled after the event can run, however late the test thread gets to look.
using Stored = std::pair<Phase, std::string>;
std::shared_ptr<Guarded<std::vector<Stored>>> record_stored_at_emit(test::FakeApp& fake) {
    auto seen = std::make_shared<Guarded<std::vector<Stored>>>();
    // The handler runs inside the emit and locks the round state itself, so the emitting code must
    // have let go of that lock by then.
    fake.windows.set_on_emit([seen, &fake](const FakeWindowHost::Emitted&) {
        Stored stored;
        {
            // This scope gives up the round state before the list is locked, so the two locks are
            // not held together.
            auto state = fake.round_state.lock();
            stored = {state->phase, state->detail};
        }
        auto s = seen->lock();
        s->push_back(std::move(stored));
    });
    return seen;
}

// Timers run in the order they fall due: once a timer set `delay` from now has run, those
// due well before it have run too.
bool wait_for_timers_due_before(test::FakeApp& fake, std::chrono::milliseconds delay) {
    // The timer shares ownership of the promise: if the wait below gives up first, a late timer
    // still has a live promise to set.
    auto ran = std::make_shared<std::promise<void>>();
    (void)fake.runtime.spawn_after(delay, [ran] { ran->set_value(); });
    return ran->get_future().wait_for(5s) == std::future_status::ready;
}

TEST(Phase, JsonAndLogNames) {
    struct Case {
        Phase phase;
        std::uint8_t value;
        const char* json;
        const char* log_name;
        bool refusal;
    };
    // Ties the number, the JSON name and the log name of each phase together. JSON names are in
    // kebab case and log names repeat the enumerator, so OutOfCredits is "out-of-credits" in one
    // and "OutOfCredits" in the other. The refusals are the values 4 to 6.
    const Case cases[] = {
        {Phase::Idle, 0, "idle", "Idle", false},
        {Phase::Listening, 1, "listening", "Listening", false},
        {Phase::Finishing, 2, "finishing", "Finishing", false},
        {Phase::Working, 3, "working", "Working", false},
        {Phase::NotSignedIn, 4, "not-signed-in", "NotSignedIn", true},
        {Phase::Failed, 5, "failed", "Failed", true},
        {Phase::OutOfCredits, 6, "out-of-credits", "OutOfCredits", true},
    };
    static_assert(sizeof(Phase) == 1);
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::uint8_t>(c.phase), c.value);
        EXPECT_EQ(phase_json(c.phase), c.json);
        EXPECT_EQ(phase_log_name(c.phase), c.log_name);
        EXPECT_EQ(is_refusal_phase(c.phase), c.refusal) << c.json;
    }
}

TEST(RoundState, StartsEmpty) {
    RoundState state;
    EXPECT_FALSE(state.reminder || state.capture || state.stream_upload || state.close_at || state.started_at);
    EXPECT_EQ(state.detail, "");
    EXPECT_EQ(state.hud_generation, 0u);
    EXPECT_EQ(state.round_id, 0u);
    EXPECT_EQ(state.limit_secs, 0u);
    EXPECT_EQ(state.phase, Phase::Idle);
}

TEST(SetPhase, StoresAdvancesAndEmitsInKeyOrder) {
    test::FakeApp fake;
    set_phase(fake.app, Phase::Failed, "Microphone unavailable");
    set_phase(fake.app, Phase::Listening, "");
    {
        // Two calls leave the generation at 2, one step for each. The empty second detail replaces
        // the first text; it does not mean "keep what was there".
        auto state = fake.round_state.lock();
        EXPECT_EQ(state->phase, Phase::Listening);
        EXPECT_EQ(state->detail, "");
        EXPECT_EQ(state->hud_generation, 2u);
    }
    auto emitted = fake.windows.emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].label, "hud");
    EXPECT_EQ(emitted[0].event, "phase");
    EXPECT_EQ(dump_compact(emitted[0].payload), R"({"detail":"Microphone unavailable","phase":"failed"})");
    EXPECT_EQ(dump_compact(emitted[1].payload), R"({"detail":"","phase":"listening"})");
}

TEST(SetPhase, PoisonedLockStillEmitsButStoresNothing) {
    test::FakeApp fake;
    fake.round_state.poison_for_test();
    // With the lock poisoned the store is skipped, generation included, but the page still gets
    // its event. From here on the stored phase (Idle) and the announced one (out of credits)
    // differ.
    set_phase(fake.app, Phase::OutOfCredits, "Redeem a code in Settings");
    {
        auto state = fake.round_state.lock();
        EXPECT_EQ(state->phase, Phase::Idle);
        EXPECT_EQ(state->hud_generation, 0u);
    }
    auto emitted = fake.windows.emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(dump_compact(emitted[0].payload), R"({"detail":"Redeem a code in Settings","phase":"out-of-credits"})");
}

TEST(SetPhase, AFailedEmitIsIgnored) {
    test::FakeApp fake;
    fake.windows.fail_operation("emit");
    // The store does not depend on the emit, so the phase is kept even when the page could not be
    // told.
    set_phase(fake.app, Phase::Working, "");
    EXPECT_EQ(phase(fake), Phase::Working);
}

TEST(HudShow, WithoutTheWindowDoesNothingAndLogsNothing) {
    test::FakeApp fake;
    test::LogCapture log;
    hud_show(fake.app);
    hud_hide(fake.app);
    EXPECT_TRUE(log.lines().empty());
    // The recorded calls are searched for the two names instead of being compared with an empty
    // list, so other calls, such as a lookup of the window, would not fail the test.
    for (const auto& call : fake.windows.calls()) {
        EXPECT_EQ(call.find("show"), std::string::npos) << call;
        EXPECT_EQ(call.find("hide"), std::string::npos) << call;
    }
}

TEST(HudShow, PlacesShowsWithoutFocusAndLogs) {
    test::FakeApp fake;
    create_hud(fake);
    Monitor primary{"primary", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};
    fake.windows.set_monitors({primary}, primary);
    fake.windows.set_cursor(CursorPosition{100, 100});
    test::LogCapture log;

    hud_show(fake.app);
    auto hud = fake.windows.window("hud");
    ASSERT_TRUE(hud);
    EXPECT_TRUE(hud->visible);
    EXPECT_FALSE(hud->focused);
    // Centred in the work area, not the whole monitor: for a 480 x 148 HUD, x is (1920 - 480) / 2
    // = 720 and y is (1040 - 148) / 2 = 446. Using the full height of 1080 would give y = 466.
    EXPECT_EQ(hud->position, (PhysicalPosition{720, 446}));

    hud_hide(fake.app);
    EXPECT_FALSE(fake.windows.window("hud")->visible);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"hud show", "hud hide"}));
}

TEST(HudShow, AFailingShowIsIgnoredButStillLogged) {
    test::FakeApp fake;
    create_hud(fake);
    fake.windows.fail_operation("show");
    // Placing fails as well as showing, so neither error may end hud_show before it writes its log
    // line.
    fake.windows.fail_operation("set_position");
    test::LogCapture log;
    hud_show(fake.app);
    EXPECT_EQ(log.count("hud show"), 1);
}

// One row for hud_place. An empty outer_size or window_scale stands for a value the window cannot
// report, and an empty cursor for a pointer position that cannot be read.
struct PlacementCase {
    const char* name;
    std::optional<CursorPosition> cursor;
    bool window_on_secondary = false;
    bool primary_known = true;
    std::optional<PhysicalSize> outer_size;
    std::optional<double> window_scale;
    std::optional<PhysicalPosition> expected;  // none: the window is not moved
};

TEST(HudPlace, ChoosesTheMonitorAndCentresInItsWorkArea) {
    // The first rectangle is the whole monitor, the second its work area, and the last number its
    // scale. The secondary begins at x = 1920, where the primary ends, so x alone decides between
    // them.
    const Monitor primary{"primary", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};
    const Monitor secondary{"secondary", {1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 1.5};
    // An odd-sized monitor left of the primary, where halves must round away from zero.
    const Monitor odd{"odd", {-1001, 0, 1001, 149}, {-1001, 0, 1001, 149}, 1.0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // On the secondary, 480 x 148 at scale 1.5 is 720 x 222, so x = 1920 + (2560 - 720) / 2 = 2840
    // and y = (1400 - 222) / 2 = 589. The rows with an unusable scale must reach the same point;
    // taking their 1000 x 1000 at face value would give 2700, 200. In the last row x = -1001 +
    // (1001 - 480) / 2 = -740.5, which becomes -741, and y = 0.5 becomes 1. The sum is what gets
    // rounded: rounding 260.5 to 261 first would give -740.
    const PlacementCase cases[] = {
        {"pointer on the scaled secondary", CursorPosition{2000.9, 10.2}, false, true, PhysicalSize{720, 222}, 1.5,
         PhysicalPosition{2840, 589}},
        {"pointer on the primary", CursorPosition{5, 5}, true, true, PhysicalSize{480, 148}, 1.0,
         PhysicalPosition{720, 446}},
        {"pointer off every monitor: the window's monitor", CursorPosition{-5000, -5000}, true, true,
         PhysicalSize{720, 222}, 1.5, PhysicalPosition{2840, 589}},
        {"no pointer position: the window's monitor", std::nullopt, true, true, PhysicalSize{720, 222}, 1.5,
         PhysicalPosition{2840, 589}},
        {"no pointer and no window monitor: the primary", std::nullopt, false, true, PhysicalSize{480, 148}, 1.0,
         PhysicalPosition{720, 446}},
        {"no monitor at all: left where it is", std::nullopt, false, false, PhysicalSize{480, 148}, 1.0, std::nullopt},
        {"pointer at NaN counts as the origin", CursorPosition{nan, nan}, true, true, PhysicalSize{480, 148}, 1.0,
         PhysicalPosition{720, 446}},
        {"pointer beyond the 32-bit range is clamped, found nowhere", CursorPosition{1e12, -1e12}, true, true,
         PhysicalSize{720, 222}, 1.5, PhysicalPosition{2840, 589}},
        {"unreadable outer size: 480 x 148 logical", CursorPosition{2000, 10}, false, true, std::nullopt, 1.5,
         PhysicalPosition{2840, 589}},
        {"unreadable window scale: 480 x 148 logical", CursorPosition{2000, 10}, false, true, PhysicalSize{1000, 1000},
         std::nullopt, PhysicalPosition{2840, 589}},
        {"zero window scale: 480 x 148 logical", CursorPosition{2000, 10}, false, true, PhysicalSize{1000, 1000}, 0.0,
         PhysicalPosition{2840, 589}},
        {"halves round away from zero", CursorPosition{-1000, 0}, false, true, PhysicalSize{480, 148}, 1.0,
         PhysicalPosition{-741, 1}},
    };
    for (const auto& c : cases) {
        // A new app for each row, because the row that expects no move needs a window that has not
        // been placed before.
        test::FakeApp fake;
        create_hud(fake);
        fake.windows.set_monitors({primary, secondary, odd}, c.primary_known ? std::optional(primary) : std::nullopt);
        fake.windows.set_cursor(c.cursor);
        fake.windows.edit_window("hud", [&](FakeWindowHost::Window& w) {
            w.outer_size = c.outer_size;
            w.scale_factor = c.window_scale;
            // Without this the window reports no monitor of its own, which the row that falls back
            // to the primary relies on.
            if (c.window_on_secondary) w.current_monitor = secondary;
        });
        hud_place(fake.app, "hud");
        EXPECT_EQ(fake.windows.window("hud")->position, c.expected) << c.name;
    }
}

TEST(HudReset, ResetsToIdleAndHidesAfterTheDelay) {
    test::FakeApp fake;
    create_hud(fake);
    test::LogCapture log;
    set_phase(fake.app, Phase::NotSignedIn, "");
    hud_show(fake.app);
    // Taken before the reset is scheduled, so the measured time covers the whole delay and a slow
    // test thread can only lengthen it.
    const auto scheduled_at = std::chrono::steady_clock::now();
    schedule_hud_reset(fake.app, 20ms);
    // By the time the hide is logged, idle has been stored and sent and the window is hidden, so
    // the checks below need no further wait.
    ASSERT_TRUE(log.wait_for("hud hide"));
    EXPECT_GE(std::chrono::steady_clock::now() - scheduled_at, 20ms);
    EXPECT_EQ(phase(fake), Phase::Idle);
    EXPECT_EQ(detail(fake), "");
    EXPECT_FALSE(fake.windows.window("hud")->visible);
    EXPECT_EQ(dump_compact(fake.windows.emitted().back().payload), R"({"detail":"","phase":"idle"})");
}

TEST(HudReset, TwoResetsForOneGenerationActOnce) {
    test::FakeApp fake;
    create_hud(fake);
    test::LogCapture log;
    set_phase(fake.app, Phase::Failed, "x");
    // Both resets remember generation 1. The first to fire finds 1, resets and moves it to 2; the
    // second then compares 1 with 2 and does nothing.
    schedule_hud_reset(fake.app, 10ms);
    schedule_hud_reset(fake.app, 20ms);
    ASSERT_TRUE(wait_for_timers_due_before(fake, 60ms));
    EXPECT_EQ(log.count("hud hide"), 1);
    EXPECT_EQ(generation(fake), 2u);  // the failure, then the one reset
}

TEST(HudReset, AResetStillHidingWhenTheAppGoesAwayFinishesFirst) {
    // Declared outside the block so that it outlives the app and still catches the hide logged
    // while the app is being destroyed.
    test::LogCapture log;
    {
        test::FakeApp fake;
        create_hud(fake);
        // The reset announces idle only once the app has started going away (its loop is
        // the first thing to end), so it is still running then.
        fake.windows.set_on_emit([&fake](const FakeWindowHost::Emitted& e) {
            // Lets the "failed" event through. Without this check the set_phase call below would
            // wait on the test thread for a loop that stops only after that same thread leaves the
            // block.
            if (e.payload["phase"] != "idle") return;
            EXPECT_TRUE(test::eventually([&] { return !fake.main_loop.running(); }, "the app to start going away"));
        });
        set_phase(fake.app, Phase::Failed, "x");
        schedule_hud_reset(fake.app, 0ms);
        // Idle is stored before it is announced, so this sees it while the handler above still
        // holds up the reset. Leaving the block then starts the app's destruction with the reset
        // halfway through.
        ASSERT_TRUE(test::eventually([&] { return phase(fake) == Phase::Idle; }, "the HUD to reset to idle"));
    }
    EXPECT_EQ(log.count("hud hide"), 1);
}

TEST(HudReset, APhaseChangeInBetweenCancelsIt) {
    test::FakeApp fake;
    create_hud(fake);
    test::LogCapture log;
    set_phase(fake.app, Phase::NotSignedIn, "");
    // The remembered generation is 1 and the new round makes it 2. Passing 1 straight to
    // delayed_hud_reset plays the late timer without any waiting.
    const std::uint64_t remembered = generation(fake);
    // A new round started before the reset fired.
    set_phase(fake.app, Phase::Listening, "");
    hud_show(fake.app);
    delayed_hud_reset(fake.app, remembered);
    EXPECT_EQ(phase(fake), Phase::Listening);
    EXPECT_TRUE(fake.windows.window("hud")->visible);
    EXPECT_EQ(log.count("hud hide"), 0);
}

TEST(HudReset, AnAcceptedReleaseInBetweenCancelsIt) {
    test::FakeApp fake;
    create_hud(fake);
    set_phase(fake.app, Phase::Listening, "");
    const std::uint64_t remembered = generation(fake);
    {
        // A release moves to finishing without an event but advances the generation.
        auto state = fake.round_state.lock();
        state->phase = Phase::Finishing;
        ++state->hud_generation;
    }
    // Remembered 1, now 2: the mismatch alone stops the reset, although no event was sent for the
    // move to finishing. Code that changes the phase by hand like this must advance the generation
    // too, or an older reset would hide the HUD in mid-round.
    delayed_hud_reset(fake.app, remembered);
    EXPECT_EQ(phase(fake), Phase::Finishing);
}

TEST(HudReset, PoisonedLockComparesNothingWithNothing) {
    test::FakeApp fake;
    create_hud(fake);
    ASSERT_TRUE(fake.windows.show("hud").has_value());
    fake.round_state.poison_for_test();
    // A poisoned state gives no generation to read, so nothing is compared with nothing. They
    // count as equal and the reset goes ahead: the window hides and idle is sent, even though it
    // cannot be stored.
    delayed_hud_reset(fake.app, std::nullopt);
    EXPECT_FALSE(fake.windows.window("hud")->visible);
    EXPECT_EQ(dump_compact(fake.windows.emitted().back().payload), R"({"detail":"","phase":"idle"})");

    // Remembered before the lock was poisoned: a number is never equal to nothing.
    ASSERT_TRUE(fake.windows.show("hud").has_value());
    const auto emitted = fake.windows.emitted().size();
    // The stored generation is in fact still 0, since a poisoned state takes no stores. The reset
    // is refused all the same, which shows that the comparison uses "nothing" and not the number
    // left inside.
    delayed_hud_reset(fake.app, 0);
    EXPECT_TRUE(fake.windows.window("hud")->visible);
    EXPECT_EQ(fake.windows.emitted().size(), emitted);
}

TEST(FailRound, LogsSetsFailedAndResetsWithoutShowing) {
    test::FakeApp fake;
    create_hud(fake);
    test::LogCapture log;
    auto stored = record_stored_at_emit(fake);
    fail_round(fake.app, "Microphone unavailable", "start stream: device busy", 20ms);
    // The first entry is the failure itself; the reset adds its own later, from a timer, which is
    // why the list is copied under its lock.
    EXPECT_EQ(stored->copy().at(0), Stored(Phase::Failed, "Microphone unavailable"));
    EXPECT_FALSE(fake.windows.window("hud")->visible);
    // The HUD gets just the short message. The cause is joined to it after a colon for the log.
    EXPECT_EQ(log.count("Microphone unavailable: start stream: device busy"), 1);
    ASSERT_TRUE(test::eventually([&] { return phase(fake) == Phase::Idle; }, "the HUD to reset to idle"));
    EXPECT_EQ(detail(fake), "");
}

// A HUD whose show still waits for its page to draw (the first show after start, while the
// page loads) holds its message for the whole time from when it is on screen.
TEST(HudReset, TheHoldCountsFromWhenTheHudIsOnScreen) {
    // These are the different ways into a delayed reset, and each must honour a show that is still
    // pending. The lambdas capture nothing, so they convert to plain function pointers.
    const std::pair<const char*, void (*)(App&)> holds[] = {
        {"failure", [](App& app) { fail_round(app, "Choose another talk key", "HotKey already registered", 20ms); }},
        {"refusal", [](App& app) { show_refusal(app, Phase::NotSignedIn, "", 20ms); }},
        {"out of credits", [](App& app) { show_out_of_credits(app, {OutlookKind::NoResetTime, 0}, 20ms); }},
        {"release", [](App& app) {
             set_phase(app, Phase::NotSignedIn, "");
             schedule_hud_reset(app, 20ms);
         }},
    };
    for (const auto& [name, hold] : holds) {
        test::FakeApp fake;
        create_hud(fake);
        test::LogCapture log;
        // From here a show stays pending until finish_show, as it does while the page has not
        // drawn yet.
        fake.windows.hold_shows();
        hud_show(fake.app);
        hold(fake.app);
        // 100 ms is five times the hold. A hold counted from the refusal, at 20 ms, would have run
        // out by now and the next two checks would fail.
        ASSERT_TRUE(wait_for_timers_due_before(fake, 100ms)) << name;
        EXPECT_NE(phase(fake), Phase::Idle) << name;
        EXPECT_EQ(log.count("hud hide"), 0) << name;

        // Read before finish_show, so the hold cannot begin earlier than this moment and the 20 ms
        // below is a true lower bound.
        const auto on_screen_at = std::chrono::steady_clock::now();
        fake.windows.finish_show("hud");
        EXPECT_TRUE(fake.windows.window("hud")->visible) << name;
        ASSERT_TRUE(log.wait_for("hud hide")) << name;
        EXPECT_GE(std::chrono::steady_clock::now() - on_screen_at, 20ms) << name;
        EXPECT_EQ(phase(fake), Phase::Idle) << name;
        EXPECT_FALSE(fake.windows.window("hud")->visible) << name;
    }
}

// A round that starts between a refusal's store and its reset being scheduled keeps its
// HUD: the reset belongs to the refusal, not to whatever the generation is by then.
TEST(RefusalReset, ARoundStartedAsTheRefusalGoesOutIsLeftAlone) {
    const std::pair<const char*, void (*)(App&)> refusals[] = {
        {"failed", [](App& app) { fail_round(app, "Microphone unavailable", "start stream: busy", 10ms); }},
        {"out-of-credits", [](App& app) { show_out_of_credits(app, {OutlookKind::NoResetTime, 0}, 10ms); }},
    };
    for (const auto& [name, refuse] : refusals) {
        test::FakeApp fake;
        create_hud(fake);
        test::LogCapture log;
        // The press lands just as the refusal is announced.
        fake.windows.set_on_emit([&fake, name](const FakeWindowHost::Emitted& e) {
            // The set_phase below emits as well and re-enters this handler with "listening". This
            // check ends that inner call; without it the handler would call itself without end.
            if (e.payload["phase"] != name) return;
            set_phase(fake.app, Phase::Listening, "");
            hud_show(fake.app);
        });
        refuse(fake.app);
        // The refusal stored generation 1 and the press made it 2 before the refusing function got
        // to schedule its reset. Reading the generation only at that point would give 2, and the
        // reset would then hide the new round's HUD.
        ASSERT_TRUE(wait_for_timers_due_before(fake, 60ms)) << name;
        EXPECT_EQ(phase(fake), Phase::Listening) << name;
        EXPECT_TRUE(fake.windows.window("hud")->visible) << name;
        EXPECT_EQ(log.count("hud hide"), 0) << name;
    }
}

TEST(ShowOutOfCredits, TellsTheRefillHoursWhenKnownAndResets) {
    // The expected details are English texts, so the locale is fixed first instead of being taken
    // from the machine.
    set_ui_locale("en");
    struct Case {
        QuotaOutlook outlook;
        const char* detail;
    };
    // The sentence about hours appears just for the Hours kind, with the number as given and the
    // same "h" for 1 and 7. The other kinds fall back to the advice alone, and their number is not
    // shown.
    const Case cases[] = {
        {{OutlookKind::Hours, 7}, "Back in about 7 h · Redeem a code in Settings"},
        {{OutlookKind::Hours, 1}, "Back in about 1 h · Redeem a code in Settings"},
        {{OutlookKind::NoResetTime, 0}, "Redeem a code in Settings"},
        {{OutlookKind::NotExhausted, 0}, "Redeem a code in Settings"},
    };
    for (const auto& c : cases) {
        test::FakeApp fake;
        create_hud(fake);
        test::LogCapture log;
        auto stored = record_stored_at_emit(fake);
        show_out_of_credits(fake.app, c.outlook, 20ms);
        EXPECT_EQ(stored->copy().at(0), Stored(Phase::OutOfCredits, c.detail));
        EXPECT_EQ(fake.windows.emitted().at(0).payload["detail"], c.detail);
        ASSERT_TRUE(test::eventually([&] { return phase(fake) == Phase::Idle; }, "the HUD to reset to idle"));
        // Idle is stored before the hide is logged, so seeing idle is not enough: the exact
        // comparison of log lines needs this second wait.
        ASSERT_TRUE(log.wait_for("hud hide"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"hud hide"});  // no line of its own
    }
}

}  // namespace
}  // namespace qf
