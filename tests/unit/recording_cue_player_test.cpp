#include "dictation/recording_cue_player.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "platform/fake/recording_speaker.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

MonotonicInstant now() { return std::chrono::steady_clock::now(); }

ReminderConfig scaled(std::chrono::milliseconds second, std::chrono::milliseconds tone_window = 40ms) {
    ReminderConfig config;
    config.second = second;
    config.tone_window = tone_window;
    return config;
}

::testing::AssertionResult wait_finished(const ReminderHandle& handle,
                                         std::chrono::milliseconds timeout = test::EVENTUALLY_DEADLINE) {
    return test::eventually([&] { return handle.finished(); }, "the reminder to finish", timeout);
}

double reference_tone(std::uint64_t n, double rate, double envelope) {
    return 0.5 * envelope * std::sin(2.0 * std::numbers::pi * 880.0 * static_cast<double>(n) / rate);
}

TEST(CueTone, ShapeAt48k) {
    struct Case {
        std::uint64_t n;
        double expected;
    };
    const Case cases[] = {
        {0, 0.0},
        {240, reference_tone(240, 48000, 0.5)},      // half way through the fade-in
        {480, reference_tone(480, 48000, 1.0)},      // the fade-in is over
        {6000, reference_tone(6000, 48000, 1.0)},
        {11519, reference_tone(11519, 48000, 1.0)},  // the last frame before the fade-out
        {11759, reference_tone(11759, 48000, 0.5)},  // half way through the fade-out
        {11999, 0.0},                                // the last frame of the tone
        {12000, 0.0},                                // past the tone
        {1'000'000'000'000ull, 0.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(cue_tone_sample(c.n, 48000), c.expected, 1e-6) << c.n;
    EXPECT_NEAR(cue_tone_sample(240, 48000), 0.1469, 1e-4);
    // The envelope is 1 over the whole middle: the peak amplitude is exactly one half.
    float peak = 0.0f;
    for (std::uint64_t n = 0; n < 12000; ++n) peak = std::max(peak, std::fabs(cue_tone_sample(n, 48000)));
    EXPECT_NEAR(peak, 0.5f, 1e-4);
}

TEST(CueTone, TinyRatesStayFinite) {
    for (std::uint32_t rate : {0u, 1u, 7u}) {
        for (std::uint64_t n = 0; n < 10; ++n) EXPECT_EQ(cue_tone_sample(n, rate), 0.0f) << rate << " " << n;
    }
    // 8 Hz: a two-frame tone, both frames at the edge; 100 Hz: a fade of one frame.
    EXPECT_EQ(cue_tone_sample(0, 8), 0.0f);
    EXPECT_EQ(cue_tone_sample(1, 8), 0.0f);
    for (std::uint64_t n = 0; n < 25; ++n) EXPECT_TRUE(std::isfinite(cue_tone_sample(n, 100))) << n;
    EXPECT_NEAR(cue_tone_sample(1, 100), reference_tone(1, 100, 1.0), 1e-6);
}

TEST(ConvertSample, EveryFormat) {
    // x: i8 i16 i32 i64 / u8 u16 u32 u64
    struct Case {
        float x;
        std::int8_t i8;
        std::int16_t i16;
        std::int32_t i32;
        std::int64_t i64;
        std::uint8_t u8;
        std::uint16_t u16;
        std::uint32_t u32;
        std::uint64_t u64;
    };
    constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        {0.0f, 0, 0, 0, 0, 128, 32768, 2147483648u, 9223372036854775808ull},
        {0.5f, 64, 16384, 1073741824, 4611686018427387904, 192, 49152, 3221225472u, 13835058055282163712ull},
        {-0.5f, -64, -16384, -1073741824, -4611686018427387904, 64, 16384, 1073741824u, 4611686018427387904ull},
        // Full scale saturates at the top and reaches the bottom exactly.
        {1.0f, 127, 32767, 2147483647, I64_MAX, 255, 65535, 4294967295u, 18446744073709551615ull},
        {-1.0f, -128, -32768, -2147483647 - 1, I64_MIN, 0, 0, 0u, 0ull},
        {2.0f, 127, 32767, 2147483647, I64_MAX, 255, 65535, 4294967295u, 18446744073709551615ull},
        // Truncation goes toward zero: -0.0039 × 128 = -0.4992 gives 0, not -1.
        {-0.0039f, 0, -127, -8375186, -35971150309409096, 128, 32641, 2139108462u, 9187400886545366712ull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_sample<std::int8_t>(c.x), c.i8) << c.x;
        EXPECT_EQ(convert_sample<std::int16_t>(c.x), c.i16) << c.x;
        EXPECT_EQ(convert_sample<std::int32_t>(c.x), c.i32) << c.x;
        EXPECT_EQ(convert_sample<std::uint8_t>(c.x), c.u8) << c.x;
        EXPECT_EQ(convert_sample<std::uint16_t>(c.x), c.u16) << c.x;
        EXPECT_EQ(convert_sample<std::uint32_t>(c.x), c.u32) << c.x;
        EXPECT_EQ(convert_sample<float>(c.x), c.x);
        EXPECT_EQ(convert_sample<double>(c.x), static_cast<double>(c.x));
        if (std::fabs(c.x) >= 0.5f) {  // the odd value needs more digits than this table checks elsewhere
            EXPECT_EQ(convert_sample<std::int64_t>(c.x), c.i64) << c.x;
            EXPECT_EQ(convert_sample<std::uint64_t>(c.x), c.u64) << c.x;
        }
    }
}

TEST(CueOutput, SilentUntilStartedAndFromACancelOn) {
    auto shared = std::make_shared<ReminderShared>();
    CueOutput cue;
    cue.shared = shared;
    cue.sample_rate = 8000;
    cue.channels = 2;
    std::vector<float> block(2 * 100, 1.0f);

    cue_output_callback(std::span<float>(block), cue);
    EXPECT_EQ(block, std::vector<float>(200, 0.0f));
    EXPECT_EQ(cue.next_frame, 0u);  // the counter stands still while silent

    cue.started = true;
    cue_output_callback(std::span<float>(block), cue);
    EXPECT_EQ(cue.next_frame, 100u);
    for (std::size_t f = 0; f < 100; ++f) {
        EXPECT_EQ(block[2 * f], cue_tone_sample(f, 8000)) << f;
        EXPECT_EQ(block[2 * f + 1], block[2 * f]) << f;
    }

    shared->armed = false;
    cue_output_callback(std::span<float>(block), cue);
    EXPECT_EQ(block, std::vector<float>(200, 0.0f));
    EXPECT_EQ(cue.next_frame, 100u);

    // An unsigned device gets its midpoint for silence.
    std::vector<std::uint16_t> u16(6, 1);
    cue_output_callback(std::span<std::uint16_t>(u16), cue);
    EXPECT_EQ(u16, std::vector<std::uint16_t>(6, 32768));
}

// Checks that what one stream played is: silence, the whole tone in every channel, silence.
template <class T>
void expect_tone_played(const RecordingSpeaker::Played& played) {
    const auto samples = played.samples<T>();
    const std::size_t channels = played.config.channels;
    const std::uint32_t rate = played.config.sample_rate;
    const std::size_t tone_frames = rate / 4;
    const T silence = convert_sample<T>(0.0f);
    ASSERT_GE(samples.size(), tone_frames * channels);
    const std::size_t frames = samples.size() / channels;
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t ch = 1; ch < channels; ++ch) ASSERT_EQ(samples[f * channels + ch], samples[f * channels]) << f;
    }
    auto frame = [&](std::size_t f) { return samples[f * channels]; };
    std::size_t first_sound = 0;
    while (first_sound < frames && frame(first_sound) == silence) ++first_sound;
    ASSERT_LT(first_sound, frames) << "no tone in " << sample_format_name(played.config.format);
    // The tone's first frames may be too quiet for the format; find where it begins.
    bool found = false;
    for (std::size_t lead = first_sound >= tone_frames ? first_sound - tone_frames : 0; lead <= first_sound && !found;
         ++lead) {
        bool match = lead + tone_frames <= frames;
        for (std::size_t f = 0; match && f < frames; ++f) {
            const T expected = f >= lead && f < lead + tone_frames
                                   ? convert_sample<T>(cue_tone_sample(f - lead, rate))
                                   : silence;
            match = frame(f) == expected;
        }
        found = match;
    }
    EXPECT_TRUE(found) << "tone not played exactly in " << sample_format_name(played.config.format);
}

// Waits until the first stream has played the tone's length from its first sound on, so
// that the whole tone is recorded however late the speaker's thread gets to run.
template <class T>
::testing::AssertionResult wait_for_whole_tone(const RecordingSpeaker& speaker) {
    return test::eventually(
        [&] {
            const auto streams = speaker.streams();
            if (streams.empty()) return false;
            const auto samples = streams[0].samples<T>();
            const std::size_t channels = streams[0].config.channels == 0 ? 1 : streams[0].config.channels;
            const std::size_t frames = samples.size() / channels;
            const T silence = convert_sample<T>(0.0f);
            std::size_t first_sound = 0;
            while (first_sound < frames && samples[first_sound * channels] == silence) ++first_sound;
            return first_sound < frames && frames - first_sound >= streams[0].config.sample_rate / 4;
        },
        "the whole tone to be played");
}

template <class T>
void expect_tone_in_format(SampleFormat format) {
    RecordingSpeaker speaker;
    speaker.set_config(OutputConfig{8000, 2, format});
    speaker.set_speed(50);  // the quarter-second tone plays in 5 ms
    auto shared = std::make_shared<ReminderShared>();
    auto [sender, receiver] = make_channel<ReminderCancel>();
    Status played;
    // The tone window is ended by the cancel below once the whole tone is in.
    std::thread player([&, rx = std::move(receiver)]() mutable {
        played = play_reminder_tone(speaker, shared, rx, now() + 10s, scaled(1s, 10s));
    });
    const auto whole = wait_for_whole_tone<T>(speaker);
    sender.reset();
    player.join();
    ASSERT_TRUE(played.has_value()) << played.error();
    ASSERT_TRUE(whole) << "no whole tone in " << sample_format_name(format);
    auto streams = speaker.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].config, (OutputConfig{8000, 2, format}));
    EXPECT_TRUE(streams[0].dropped_at.has_value());
    expect_tone_played<T>(streams[0]);
}

TEST(PlayReminderTone, PlaysTheToneInEverySampleFormat) {
    expect_tone_in_format<std::int8_t>(SampleFormat::I8);
    expect_tone_in_format<std::int16_t>(SampleFormat::I16);
    expect_tone_in_format<std::int32_t>(SampleFormat::I32);
    expect_tone_in_format<std::int64_t>(SampleFormat::I64);
    expect_tone_in_format<std::uint8_t>(SampleFormat::U8);
    expect_tone_in_format<std::uint16_t>(SampleFormat::U16);
    expect_tone_in_format<std::uint32_t>(SampleFormat::U32);
    expect_tone_in_format<std::uint64_t>(SampleFormat::U64);
    expect_tone_in_format<float>(SampleFormat::F32);
    expect_tone_in_format<double>(SampleFormat::F64);
}

TEST(PlayReminderTone, PastTheDeadlineOrDisarmedTheStreamIsNeverStarted) {
    for (bool armed : {true, false}) {
        RecordingSpeaker speaker;
        auto shared = std::make_shared<ReminderShared>();
        shared->armed = armed;
        auto [sender, receiver] = make_channel<ReminderCancel>();
        const MonotonicInstant deadline = armed ? now() - 1ms : now() + 10s;
        ASSERT_TRUE(play_reminder_tone(speaker, shared, receiver, deadline, scaled(1s)).has_value());
        auto streams = speaker.streams();
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_FALSE(streams[0].started_at.has_value());
        EXPECT_EQ(speaker.streams_open(), 0);
    }
}

TEST(Reminder, PlaysOnceAtTheLeadBeforeTheLimit) {
    RecordingSpeaker speaker;
    speaker.set_speed(50);
    const auto second = 500ms;  // room for a late wake-up on a loaded machine
    const MonotonicInstant started_at = now();
    // Due 1 "second" in. The stream stays open until the whole tone has been heard; the
    // cancel then only silences what follows it.
    auto handle = start_reminder(speaker, started_at, 6, scaled(second, 10s));
    const auto whole = wait_for_whole_tone<float>(speaker);
    handle.cancel();
    ASSERT_TRUE(whole);
    ASSERT_TRUE(wait_finished(handle));
    auto streams = speaker.streams();
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_TRUE(streams[0].started_at.has_value());
    EXPECT_GE(*streams[0].started_at - started_at, second);
    EXPECT_LT(*streams[0].started_at - started_at, 2 * second);
    expect_tone_played<float>(streams[0]);
}

TEST(Reminder, ALimitNotAboveTheLeadEndsAtOnce) {
    for (std::uint32_t limit : {0u, 1u, 5u}) {
        RecordingSpeaker speaker;
        // With a minute-long second, a reminder that waited for any part of the limit would
        // still be waiting long after the bound below, however slow the machine.
        auto handle = start_reminder(speaker, now(), limit, scaled(60s));
        ASSERT_TRUE(wait_finished(handle, 20s)) << limit;
        EXPECT_TRUE(speaker.streams().empty()) << limit;
    }
}

TEST(Reminder, CancelBeforeItIsDueWakesItAndNothingPlays) {
    RecordingSpeaker speaker;
    auto handle = start_reminder(speaker, now(), 6, scaled(10s));
    // Time for the reminder to start waiting, so that the cancel has to wake it. Nothing
    // shows a thread asleep; a cancel that comes first passes as well.
    std::this_thread::sleep_for(5ms);
    const auto cancelled_at = now();
    handle.cancel();
    ASSERT_TRUE(wait_finished(handle, 1s));
    EXPECT_LT(now() - cancelled_at, 500ms);
    EXPECT_TRUE(speaker.streams().empty());
}

TEST(Reminder, DroppingTheHandleCancelsAndReplacingItCancelsTheOldOne) {
    RecordingSpeaker speaker;
    speaker.set_speed(50);
    const MonotonicInstant start = now();
    // Due 200 ms after the start unless cancelled: time enough to cancel them first.
    auto dropped = std::make_optional(start_reminder(speaker, start, 6, scaled(200ms)));
    ReminderHandle replaced = start_reminder(speaker, start, 6, scaled(200ms));
    replaced = start_reminder(speaker, start, 6, scaled(10s));  // cancels the one it replaces
    dropped.reset();
    // One left alone and due at the same moment: once it has played, so would have they.
    auto control = start_reminder(speaker, start, 6, scaled(200ms));
    ASSERT_TRUE(wait_finished(control));
    EXPECT_EQ(speaker.streams().size(), 1u);
    EXPECT_FALSE(replaced.finished());
    replaced.cancel();
    ASSERT_TRUE(wait_finished(replaced, 1s));
    EXPECT_EQ(speaker.streams().size(), 1u);
}

TEST(Reminder, ACancelDuringTheToneSilencesItAndClosesTheStream) {
    RecordingSpeaker speaker;
    speaker.set_config(OutputConfig{48000, 1, SampleFormat::F32});
    speaker.set_speed(1);  // real time: the tone would last 250 ms
    const auto second = 200ms;
    auto handle = start_reminder(speaker, now() - 2 * second, 7, scaled(second, 5s));  // due now
    auto sounding = [&] {
        auto streams = speaker.streams();
        if (streams.empty()) return false;
        for (float x : streams[0].samples<float>()) {
            if (x != 0.0f) return true;
        }
        return false;
    };
    ASSERT_TRUE(test::eventually(sounding, "the tone to sound"));
    const auto cancelled_at = now();
    handle.cancel();
    ASSERT_TRUE(wait_finished(handle, 1s));
    auto streams = speaker.streams();
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_TRUE(streams[0].dropped_at.has_value());
    EXPECT_LT(*streams[0].dropped_at - cancelled_at, 200ms);  // far less than the 5 s window

    // Some of the tone, then silence to the end: it never resumes.
    auto samples = streams[0].samples<float>();
    std::size_t last_sound = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != 0.0f) last_sound = i;
    }
    EXPECT_GT(last_sound, 0u);
    EXPECT_LT(last_sound, 12000u - 480u);  // cut before the tone's natural end
}

TEST(Reminder, AWaitThatOverranByASecondPlaysNothing) {
    struct Case {
        std::chrono::milliseconds since_start;  // when the reminder starts, in real time
        bool plays;
    };
    const auto second = 200ms;
    // Due 1 "second" after the start (limit 6). Started 1.25 "seconds" before: still the
    // same whole second, it plays at once; 2.5 "seconds" before: overran, silent.
    const Case cases[] = {{250ms, true}, {500ms, false}};
    for (const auto& c : cases) {
        RecordingSpeaker speaker;
        speaker.set_speed(50);
        auto handle = start_reminder(speaker, now() - c.since_start, 6, scaled(second));
        ASSERT_TRUE(wait_finished(handle));
        EXPECT_EQ(speaker.streams().size(), c.plays ? 1u : 0u) << c.since_start.count();
    }
}

// A clock that runs at half speed: a wait measured in real time wakes before it.
class HalfSpeedClock final : public MonotonicClock {
public:
    MonotonicInstant now() const override { return m_origin + (std::chrono::steady_clock::now() - m_origin) / 2; }

private:
    MonotonicInstant m_origin = std::chrono::steady_clock::now();
};

TEST(Reminder, AnEarlyWakeWaitsAgainInsteadOfSkippingTheTone) {
    HalfSpeedClock clock;
    RecordingSpeaker speaker;
    speaker.set_speed(50);
    ReminderConfig config = scaled(60ms);
    config.clock = &clock;
    auto handle = start_reminder(speaker, clock.now(), 6, config);
    ASSERT_TRUE(wait_finished(handle));
    EXPECT_EQ(speaker.streams().size(), 1u);
}

// A clock whose readings wait until the test lets them go: it holds a reminder thread at
// its first look at the clock.
class HeldClock final : public MonotonicClock {
public:
    MonotonicInstant now() const override {
        auto state = m_state.lock();
        state->reached = true;
        m_state.notify_all();
        state.wait([](const State& s) { return s.released; });
        return std::chrono::steady_clock::now();
    }
    [[nodiscard]] bool wait_until_reached() {
        return m_state.lock().wait_for(test::EVENTUALLY_DEADLINE, [](const State& s) { return s.reached; });
    }
    void release() {
        auto state = m_state.lock();
        state->released = true;
        m_state.notify_all();
    }

private:
    struct State {
        bool reached = false;
        bool released = false;
    };
    mutable Guarded<State> m_state;
};

// A cancelled reminder whose thread has not yet looked at its clock still counts: the owner
// of the clock and the output waits for it before they go.
TEST(Reminder, WaitingForTheThreadsCoversACancelledOneUntilItIsDone) {
    HeldClock clock;
    RecordingSpeaker speaker;
    ReminderConfig config = scaled(10s);
    config.clock = &clock;
    auto handle = start_reminder(speaker, now(), 6, config);
    ASSERT_TRUE(clock.wait_until_reached());
    handle.cancel();
    EXPECT_FALSE(wait_for_reminder_threads(0ms));
    clock.release();
    EXPECT_TRUE(wait_for_reminder_threads(test::EVENTUALLY_DEADLINE));
    EXPECT_TRUE(handle.finished());
    EXPECT_TRUE(speaker.streams().empty());
}

TEST(Reminder, OutputFailuresAreOneLogLine) {
    struct Case {
        void (*setup)(RecordingSpeaker&);
        const char* line;
    };
    const Case cases[] = {
        {[](RecordingSpeaker& s) { s.set_no_device(true); }, "recording reminder unavailable: no output device"},
        {[](RecordingSpeaker& s) { s.fail_config("no default format"); },
         "recording reminder unavailable: no default format"},
        {[](RecordingSpeaker& s) { s.fail_build("device busy"); }, "recording reminder unavailable: device busy"},
        {[](RecordingSpeaker& s) { s.fail_start("cannot start"); }, "recording reminder unavailable: cannot start"},
    };
    for (const auto& c : cases) {
        RecordingSpeaker speaker;
        c.setup(speaker);
        test::LogCapture log;
        auto handle = start_reminder(speaker, now() - 200ms, 6, scaled(200ms));  // due at once
        ASSERT_TRUE(wait_finished(handle));
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(speaker.streams_open(), 0);
    }
}

TEST(Reminder, AThreadThatCannotStartIsLoggedAndTheHandleStillCancels) {
    RecordingSpeaker speaker;
    test::LogCapture log;
    fail_next_thread_spawns_for_test(1);
    auto handle = start_reminder(speaker, now(), 6, scaled(1ms));
    EXPECT_TRUE(handle.finished());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("recording reminder unavailable: ", 0), 0u) << log.lines()[0];
    handle.cancel();
    EXPECT_TRUE(wait_for_reminder_threads(test::EVENTUALLY_DEADLINE));  // the one never started is not waited for
}

}  // namespace
}  // namespace qf
