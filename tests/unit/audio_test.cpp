/*
 * Follows recorded sound from the device to 16 kHz mono. open_capture starts a stream whose
 * callback appends blocks to a locked CaptureBuffer and keeps its level and peak; downmixing and
 * resampling are separate steps tested on plain vectors. FileMicrophone stands in for the device
 * and has to be set up before the capture is opened. The probe tests share the global flag
 * MIC_PROBE_ACTIVE, so each must leave it clear, and a probe thread must have ended before its
 * microphone is destroyed.
 */
#include "dictation/audio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "base/thread.hpp"
#include "platform/fake/file_microphone.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// A stereo test signal: a 440 Hz sine on the left and its half on the right.
WavAudio stereo_sine(std::uint32_t rate, std::size_t frames) {
    WavAudio audio{rate, 2, {}};
    for (std::size_t i = 0; i < frames; ++i) {
        // The phase comes from the index and is computed in double, so rounding errors do not add
        // up over long signals.
        const float left = 0.8f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / rate));
        audio.samples.push_back(left);
        // The right channel is inverted as well as halved, so swapped or lost channels change the
        // data. The samples are interleaved: one frame adds two values.
        audio.samples.push_back(-0.5f * left);
    }
    return audio;
}

// The callback needs both values to work out how long a block lasts; level, peak and samples keep
// their defaults.
CaptureBuffer empty_buffer(std::uint32_t rate, std::uint16_t channels) {
    CaptureBuffer buffer;
    buffer.sample_rate = rate;
    buffer.channels = channels;
    return buffer;
}

TEST(MicError, TakesItsKindFromTheFailureAndItsTextFromTheStep) {
    using F = InputFailure;
    struct Case {
        const char* step;
        InputError error;
        MicError::Kind kind;
        const char* text;
    };
    // The text is the step followed directly by the error's own message, so an empty message
    // leaves just "input config: ".
    const Case cases[] = {
        {"build input stream: ", {F::AccessDenied, "Access denied (0x80070005)"}, MicError::Kind::AccessDenied,
         "build input stream: Access denied (0x80070005)"},
        {"build input stream: ", {F::AccessDenied, "Access denied"}, MicError::Kind::AccessDenied,
         "build input stream: Access denied"},
        {"input config: ", {F::AccessDenied, ""}, MicError::Kind::AccessDenied, "input config: "},
        // The kind decides, not the wording.
        {"build input stream: ", {F::Unavailable, "0x80070005"}, MicError::Kind::Unavailable,
         "build input stream: 0x80070005"},
        {"start stream: ", {F::Unavailable, "device busy"}, MicError::Kind::Unavailable, "start stream: device busy"},
    };
    for (const auto& c : cases) {
        MicError error = classify_mic_error(c.step, c.error);
        EXPECT_EQ(error.kind, c.kind) << c.text;
        EXPECT_EQ(error.display(), c.text);
    }
    EXPECT_EQ(MicError::consent_pending().display(), "microphone consent prompt still open");
}

TEST(CaptureCapacity, IsComputedIn64Bits) {
    // Counts samples, not frames: 48,000 × 2 channels × 120 s = 11,520,000.
    EXPECT_EQ(capture_capacity(48000, 2, 120), 11'520'000u);
    EXPECT_EQ(capture_capacity(16000, 1, 5), 80'000u);
    // 384 kHz × 64 channels × 120 s overflows 32 bits.
    EXPECT_EQ(capture_capacity(384000, 64, 120), 2'949'120'000u);
    // The largest rate and channel count that the parameters are given elsewhere as 32-bit and
    // 16-bit values; the product, about 3.4 × 10^16, still fits. The ull suffixes keep the
    // expected side in 64 bits too.
    EXPECT_EQ(capture_capacity(4'294'967'295u, 65535, 120), 4'294'967'295ull * 65535ull * 120ull);
}

TEST(CaptureCallback, LevelRisesAtOnceAndFallsExponentially) {
    Guarded<CaptureBuffer> buffer(empty_buffer(48000, 1));
    const std::vector<float> loud(480, 1.0f);  // 10 ms at full scale
    const std::vector<float> quiet(480, 0.0f);
    capture_data_callback(buffer, 1'000'000, loud);
    EXPECT_FLOAT_EQ(buffer.copy().level, 1.0f);
    capture_data_callback(buffer, 1'000'000, quiet);
    // The silent block offers a level of 0, so the old level of 1 decays over the 10 ms of the
    // block: exp(-0.01 / 0.0504) is about 0.820.
    EXPECT_NEAR(buffer.copy().level, std::exp(-0.01 / 0.0504), 1e-6);
    EXPECT_NEAR(buffer.copy().level, 0.820, 0.001);

    // A stereo block of the same length lasts half as long and falls half as far (in log).
    Guarded<CaptureBuffer> stereo(empty_buffer(48000, 2));
    // The same 480 samples are only 240 frames in stereo, or 5 ms, which leaves about 0.906.
    capture_data_callback(stereo, 1'000'000, loud);
    capture_data_callback(stereo, 1'000'000, quiet);
    EXPECT_NEAR(stereo.copy().level, std::exp(-0.005 / 0.0504), 1e-6);
}

TEST(CaptureCallback, LevelCandidateIsTheRootOfTheRmsCappedAtOne) {
    struct Case {
        std::vector<float> block;
        float level;
    };
    // In the first row the rms is 2 and its root about 1.41, so the cap applies. The empty block
    // has no samples to average and must not lead to a division by zero.
    const Case cases[] = {
        {{2.0f, -2.0f, 2.0f}, 1.0f},            // rms above 1
        {{0.25f, -0.25f, 0.25f, -0.25f}, 0.5f},  // sqrt(0.25)
        {{}, 0.0f},                              // an empty block changes nothing
    };
    for (const auto& c : cases) {
        // A new buffer starts at level 0, so what is read back is the candidate itself and not the
        // decay of an earlier block.
        Guarded<CaptureBuffer> buffer(empty_buffer(16000, 1));
        capture_data_callback(buffer, 100, c.block);
        EXPECT_FLOAT_EQ(buffer.copy().level, c.level);
    }
}

TEST(CaptureCallback, PeakIsTheLargestMagnitudeAndNaNIsIgnored) {
    Guarded<CaptureBuffer> buffer(empty_buffer(16000, 1));
    capture_data_callback(buffer, 100, std::vector<float>{0.1f, -0.7f, 0.3f});
    capture_data_callback(buffer, 100, std::vector<float>{0.5f, -0.2f});
    // The peak comes from -0.7 in the first block; the quieter second block does not lower it.
    EXPECT_FLOAT_EQ(buffer.copy().peak, 0.7f);
    const float level = buffer.copy().level;

    const float nan = std::numeric_limits<float>::quiet_NaN();
    capture_data_callback(buffer, 100, std::vector<float>{nan, 0.9f});
    auto b = buffer.lock();
    EXPECT_FLOAT_EQ(b->peak, 0.9f);
    // A NaN level candidate leaves only the fall of the level.
    EXPECT_FALSE(std::isnan(b->level));
    // The two samples last 0.125 ms, so the level shrinks only by a factor of about 0.9975, enough
    // for a strict comparison.
    EXPECT_LT(b->level, level);
    // 3 + 2 + 2 samples: the NaN is stored like the others, and resample_to_16k later reads it as
    // silence.
    EXPECT_EQ(b->samples.size(), 7u);
}

TEST(CaptureCallback, StopsGrowingAtTheCapacity) {
    Guarded<CaptureBuffer> buffer(empty_buffer(16000, 1));
    const std::uint64_t capacity = capture_capacity(16000, 1, 5);
    const std::vector<float> block(1000, 0.1f);
    // 90 blocks of 1,000 samples offer 90,000, of which the first 80,000 are kept.
    for (int i = 0; i < 90; ++i) capture_data_callback(buffer, capacity, block);
    EXPECT_EQ(buffer.copy().samples.size(), 80'000u);
    // Level and peak still follow the microphone beyond the capacity.
    capture_data_callback(buffer, capacity, std::vector<float>(1000, 0.6f));
    EXPECT_FLOAT_EQ(buffer.copy().peak, 0.6f);
    EXPECT_EQ(buffer.copy().samples.size(), 80'000u);
}

TEST(CaptureCallback, PoisonedBufferDropsTheBlock) {
    Guarded<CaptureBuffer> buffer(empty_buffer(16000, 1));
    // The callback gives up on a poisoned buffer, while lock() still lets the test look inside.
    buffer.poison_for_test();
    capture_data_callback(buffer, 100, std::vector<float>{0.5f});
    auto b = buffer.lock();
    EXPECT_TRUE(b->samples.empty());
    EXPECT_EQ(b->peak, 0.0f);
}

TEST(OpenCapture, RecordsTheDeviceAtItsOwnRateAndChannels) {
    FileMicrophone mic;
    WavAudio source = stereo_sine(48000, 4800);
    mic.set_source(source);
    mic.set_speed(0);
    auto capture = open_capture(mic, 1);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    ASSERT_TRUE(mic.wait_until_played(1, 5s));
    // Stopping takes ownership of the stream only. The buffer stays with the capture and can be
    // read afterwards.
    stop_capture(std::move(capture->stream));
    EXPECT_EQ(mic.streams_open(), 0);

    auto b = capture->capture_buffer->lock();
    EXPECT_EQ(b->sample_rate, 48000u);
    EXPECT_EQ(b->channels, 2u);
    // Exact equality: capturing neither mixes the channels nor changes the rate.
    EXPECT_EQ(b->samples, source.samples);
    EXPECT_NEAR(b->peak, 0.8f, 1e-3);
    // Over whole periods the two channels together have an rms of about 0.447, whose root is about
    // 0.67.
    EXPECT_GT(b->level, 0.5f);
}

TEST(OpenCapture, ReservesTheWholeRoundSoTheCallbackNeverReallocates) {
    FileMicrophone mic;
    // Three seconds are 288,000 samples, but a round of two seconds has room for 192,000.
    mic.set_source(stereo_sine(48000, 48000 * 3));  // longer than the round
    mic.set_speed(0);
    auto capture = open_capture(mic, 2);
    ASSERT_TRUE(capture.has_value());
    const float* data = nullptr;
    {
        auto b = capture->capture_buffer->lock();
        EXPECT_GE(b->samples.capacity(), capture_capacity(48000, 2, 2));
        data = b->samples.data();
    }
    ASSERT_TRUE(mic.wait_until_played(1, 5s));
    // Declared after the capture and the microphone, so the lock is released before either is
    // destroyed.
    auto b = capture->capture_buffer->lock();
    EXPECT_EQ(b->samples.size(), capture_capacity(48000, 2, 2));
    // Growing past the reserved room would have moved the samples to a new address.
    EXPECT_EQ(b->samples.data(), data);
}

TEST(OpenCapture, FailureKindsAndTexts) {
    using F = InputFailure;
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*setup)(FileMicrophone&);
        MicError::Kind kind;
        const char* text;
    };
    // One failure for each stage of opening: finding the device, reading its format, building the
    // stream and starting it. The missing device has a fixed text without a step, while the later
    // stages put theirs in front.
    const Case cases[] = {
        {"no device", [](FileMicrophone& m) { m.set_no_device(true); }, MicError::Kind::Unavailable,
         "no input device — is a microphone connected and permitted?"},
        {"config", [](FileMicrophone& m) { m.fail_config({{F::Unavailable, "no default format"}}); },
         MicError::Kind::Unavailable, "input config: no default format"},
        {"config access denied",
         [](FileMicrophone& m) { m.fail_config({{F::AccessDenied, "Access denied (0x80070005)"}}); },
         MicError::Kind::AccessDenied, "input config: Access denied (0x80070005)"},
        {"build", [](FileMicrophone& m) { m.fail_build({{F::AccessDenied, "Access denied (0X80070005)"}}); },
         MicError::Kind::AccessDenied, "build input stream: Access denied (0X80070005)"},
        {"build other", [](FileMicrophone& m) { m.fail_build({{F::Unavailable, "device gone"}}); },
         MicError::Kind::Unavailable, "build input stream: device gone"},
        {"start", [](FileMicrophone& m) { m.fail_start({{F::Unavailable, "device busy"}}); },
         MicError::Kind::Unavailable, "start stream: device busy"},
    };
    for (const auto& c : cases) {
        FileMicrophone mic;
        c.setup(mic);
        auto capture = open_capture(mic, 3);
        ASSERT_FALSE(capture.has_value()) << c.name;
        EXPECT_EQ(capture.error().kind, c.kind) << c.name;
        EXPECT_EQ(capture.error().display(), c.text) << c.name;
        EXPECT_EQ(mic.streams_open(), 0) << c.name << ": a half-built stream is dropped";
    }
}

TEST(OpenCapture, StreamErrorsGoToStandardErrorAndTheRoundGoesOn) {
    FileMicrophone mic;
    mic.set_source(stereo_sine(16000, 1600));
    mic.set_speed(0);
    mic.set_stream_error("device hiccup");
    // Capturing begins before the stream exists, so that no early message is missed, and is read
    // after the stop, when no more can be written.
    testing::internal::CaptureStderr();
    auto capture = open_capture(mic, 1);
    ASSERT_TRUE(capture.has_value());
    ASSERT_TRUE(mic.wait_until_played(1, 5s));
    stop_capture(std::move(capture->stream));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "input stream error: device hiccup\n");
    // All 1,600 stereo frames arrive, so the reported error did not end the recording.
    EXPECT_EQ(capture->capture_buffer->copy().samples.size(), 3200u);
}

TEST(OpenCapture, AMicrophoneThatDeliversNothingLeavesAnEmptyBuffer) {
    FileMicrophone mic;
    mic.set_source(stereo_sine(16000, 1600));
    mic.set_delivers_nothing(true);
    auto capture = open_capture(mic, 1);
    // Silence from the device is not an error of opening; it shows only in the buffer, which stays
    // empty.
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(mic.streams_started(), 1);  // running, and delivering nothing
    stop_capture(std::move(capture->stream));
    auto b = capture->capture_buffer->lock();
    EXPECT_TRUE(b->samples.empty());
    EXPECT_EQ(b->level, 0.0f);
    EXPECT_EQ(b->peak, 0.0f);
}

TEST(StopCapture, NoBlockArrivesAfterTheStop) {
    FileMicrophone mic;
    mic.set_source(stereo_sine(16000, 16000 * 10));
    mic.set_speed(1);  // real time: the source outlasts the test
    auto capture = open_capture(mic, 10);
    ASSERT_TRUE(capture.has_value());
    // Without this wait the stop could come before the first block, and two equal sizes of zero
    // would prove nothing.
    ASSERT_TRUE(test::eventually([&] { return !capture->capture_buffer->copy().samples.empty(); },
                                 "the first block"));
    stop_capture(std::move(capture->stream));
    const std::size_t stopped_at = capture->capture_buffer->copy().samples.size();
    ASSERT_GT(stopped_at, 0u);
    // The stream is gone, and with it the thread that delivers blocks: none can follow.
    EXPECT_EQ(mic.streams_open(), 0);
    EXPECT_EQ(capture->capture_buffer->copy().samples.size(), stopped_at);
}

// Waits for the probe's log line.
void wait_for_probe(test::LogCapture& log, const std::string& line) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_TRUE(log.wait_for(line)) << line;
    // Read right after the line appears, so the probe has to clear the flag before it logs its
    // result.
    EXPECT_FALSE(MIC_PROBE_ACTIVE.load());
    // The thread must be gone before the test's microphone and the process go away.
    ASSERT_TRUE(wait_for_mic_probes(std::chrono::seconds(5)));
}

TEST(MicProbe, OpensTheDeviceOnceWithoutStartingIt) {
    FileMicrophone mic;
    test::LogCapture log;
    start_mic_probe(mic);
    wait_for_probe(log, "microphone access: granted");
    EXPECT_EQ(mic.streams_built(), 1);
    // Building the stream is enough to learn whether access is granted, so nothing is recorded.
    EXPECT_EQ(mic.streams_started(), 0);
    EXPECT_EQ(mic.streams_open(), 0);
}

TEST(MicProbe, FailuresAreLoggedAndClearTheFlag) {
    struct Case {
        void (*setup)(FileMicrophone&);
        const char* line;
    };
    const Case cases[] = {
        {[](FileMicrophone& m) { m.set_no_device(true); },
         "microphone access: no input device — is a microphone connected and permitted?"},
        {[](FileMicrophone& m) { m.fail_config({{InputFailure::Unavailable, "gone"}}); },
         "microphone access: input config: gone"},
        {[](FileMicrophone& m) { m.fail_build({{InputFailure::AccessDenied, "Access denied (0x80070005)"}}); },
         "microphone access: build input stream: Access denied (0x80070005)"},
    };
    for (const auto& c : cases) {
        FileMicrophone mic;
        c.setup(mic);
        // Created before the probe starts, so its line cannot be missed.
        test::LogCapture log;
        start_mic_probe(mic);
        wait_for_probe(log, c.line);
    }
}

TEST(MicProbe, OneAtATime) {
    FileMicrophone mic;
    MIC_PROBE_ACTIVE.store(true);  // a probe is running
    start_mic_probe(mic);
    ASSERT_TRUE(wait_for_mic_probes(test::EVENTUALLY_DEADLINE));  // none started, or it has ended
    EXPECT_EQ(mic.streams_built(), 0);
    // A call that finds the flag set must leave it alone, because it belongs to the probe already
    // running.
    EXPECT_TRUE(MIC_PROBE_ACTIVE.load());
    // The flag is global: left set, it would keep the probes of later tests from starting.
    MIC_PROBE_ACTIVE.store(false);
}

TEST(MicProbe, AThreadThatCannotStartClearsTheFlag) {
    FileMicrophone mic;
    test::LogCapture log;
    // Only the next thread fails to start, which lets the second probe below succeed.
    fail_next_thread_spawns_for_test(1);
    start_mic_probe(mic);
    EXPECT_FALSE(MIC_PROBE_ACTIVE.load());
    // No wait is needed: start_mic_probe itself logs the failure before it returns.
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind from position 0 can match only at the start, which makes this a prefix check. The rest
    // of the line is left open.
    EXPECT_EQ(log.lines()[0].rfind("microphone access probe not started: ", 0), 0u) << log.lines()[0];
    // The next probe runs.
    start_mic_probe(mic);
    wait_for_probe(log, "microphone access: granted");
}

TEST(Downmix, AveragesFramesAndPadsATrailingPartialOne) {
    struct Case {
        std::vector<float> samples;
        std::uint16_t channels;
        std::vector<float> mono;
    };
    // A trailing partial frame is still divided by the full channel count: 0.6 alone among 3
    // channels gives 0.2. Zero channels are treated like one, which returns the samples as they
    // are.
    const Case cases[] = {
        {{0.5f, -0.5f, 1.0f, 0.0f}, 2, {0.0f, 0.5f}},
        {{0.5f, -0.5f, 1.0f}, 2, {0.0f, 0.5f}},  // the missing right sample counts as 0
        {{0.3f, 0.3f, 0.3f, 0.6f}, 3, {0.3f, 0.2f}},
        {{0.1f, 0.2f}, 1, {0.1f, 0.2f}},
        {{0.1f, 0.2f}, 0, {0.1f, 0.2f}},
        {{}, 2, {}},
    };
    for (const auto& c : cases) {
        auto mono = downmix_to_mono(c.samples, c.channels);
        ASSERT_EQ(mono.size(), c.mono.size());
        for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i], c.mono[i]) << i;
    }
}

// Each value differs from the others, so a sample read from the wrong index shows up in the
// result.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.01f;
    return v;
}

TEST(Resample, Table) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> ramp30 = ramp(30), ramp10 = ramp(10), ramp441 = ramp(441);
    std::vector<float> every_third;
    // 48,000 / 16,000 = 3, so output k falls exactly on input 3k; ten outputs reach up to sample
    // 27 of 30.
    for (std::size_t k = 0; k < 10; ++k) every_third.push_back(ramp30[3 * k]);
    // 441 samples at 44.1 kHz last 10 ms, which is 160 outputs at 16 kHz. This single call is the
    // reference for the row that asks for the same range in steps.
    MonoResampler whole{ramp441, 0, 44100};
    const std::vector<float> one_go = resample_to_16k(whole, 160);
    auto part = [&](std::size_t from, std::size_t to) {
        return std::vector<float>(one_go.begin() + static_cast<std::ptrdiff_t>(from),
                                  one_go.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // upto is an absolute output position, not a count: after a call up to 7, a call up to 100
    // returns outputs 7 to 99.
    struct Call {
        std::uint64_t upto;
        std::vector<float> out;
    };
    // Exact also rejects a stray NaN, which equals nothing. FourUlps is for the interpolated row,
    // where the expected value may be rounded differently.
    enum class Compare { Exact, FourUlps };
    struct Case {
        const char* name;
        MonoResampler resampler;
        std::vector<Call> calls;
        std::uint64_t produced;  // afterwards
        Compare compare = Compare::Exact;
    };
    // Each resampler is given as samples, outputs already produced and input rate. Asking again
    // for 7, or for 3 after 7, returns nothing and does not move the position back. Missing input
    // is filled with zeros up to the requested position. Non-finite samples must be replaced
    // before weighting, since 0 × NaN and 0 × infinity are both NaN: output 0 would otherwise be
    // spoiled by sample 1, and output 1 by sample 4.
    const Case cases[] = {
        {"from 48 kHz every third sample", {ramp30, 0, 48000}, {{10, every_third}}, 10},
        // Output 1 is at 2.75625: between samples 2 and 3, 0.75625 of the way.
        {"from 44.1 kHz interpolated", {{0.0f, 0.1f, 0.2f, 1.0f, 0.5f}, 0, 44100},
         {{2, {0.0f, 0.75625f * 1.0f + (1.0f - 0.75625f) * 0.2f}}}, 2, Compare::FourUlps},
        {"in steps as in one go", {ramp441, 0, 44100},
         {{0, {}}, {7, part(0, 7)}, {7, {}}, {100, part(7, 100)}, {160, part(100, 160)}}, 160},
        {"at 16 kHz the requested range, nothing below what was produced", {ramp10, 4, 16000},
         {{7, {ramp10[4], ramp10[5], ramp10[6]}}, {3, {}}}, 7},
        {"no input at 16 kHz: silence", {{}, 0, 16000}, {{5, std::vector<float>(5, 0.0f)}}, 5},
        {"no input at 44.1 kHz: silence", {{}, 0, 44100}, {{5, std::vector<float>(5, 0.0f)}}, 5},
        {"no input at 48 kHz: silence", {{}, 0, 48000}, {{5, std::vector<float>(5, 0.0f)}}, 5},
        // At 48 kHz output k reads sample 3k with weight 1 and sample 3k + 1 with weight 0.
        {"non-finite samples read as silence and do not spread",
         {{0.5f, nan, 0.0f, 0.25f, inf, 0.0f, nan, 0.0f, 0.0f}, 0, 48000}, {{3, {0.5f, 0.25f, 0.0f}}}, 3},
        {"a non-finite sample at 16 kHz reads as silence", {{nan, 0.5f}, 0, 16000}, {{2, {0.0f, 0.5f}}}, 2},
    };
    for (const auto& c : cases) {
        // The table is const and each call moves the position on, so the row works on one copy
        // that carries its state from call to call.
        MonoResampler r = c.resampler;
        for (const auto& call : c.calls) {
            const auto out = resample_to_16k(r, call.upto);
            if (c.compare == Compare::Exact) {
                EXPECT_EQ(out, call.out) << c.name << ", up to " << call.upto;
            } else {
                EXPECT_THAT(out, testing::Pointwise(testing::FloatEq(), call.out)) << c.name << ", up to " << call.upto;
            }
        }
        EXPECT_EQ(r.produced, c.produced) << c.name;
    }
}

}  // namespace
}  // namespace qf
