#include "dictation/round_audio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "dictation/wav.hpp"
#include "support/audio_signals.hpp"
#include "support/eventually.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// Interleaved samples of a recording at any rate: a voiced signal with pauses, so the
// speech count has rows of both kinds, and a little noise in every channel.
std::vector<float> recording(std::size_t frames, std::uint16_t channels) {
    const auto voice = test::speechlike_16k(frames);
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const bool pause = (f / 20'000) % 3 == 2;
        for (std::uint16_t ch = 0; ch < channels; ++ch) {
            out[f * channels + ch] = pause ? 0.001f * static_cast<float>(ch + 1) : voice[f] * (1.0f - 0.2f * ch);
        }
    }
    return out;
}

// What the finishing task makes of a whole recording at once.
std::vector<float> whole_at_16k(const std::vector<float>& interleaved, std::uint32_t rate, std::uint16_t channels) {
    std::vector<float> mono = downmix_to_mono(interleaved, channels);
    if (mono.empty() || rate == 16000) return mono;
    const std::uint64_t upto = whole_16k_samples(mono.size(), rate);
    MonoResampler resampler{std::move(mono), 0, rate};
    return resample_to_16k(resampler, upto);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

void append(Guarded<CaptureBuffer>& buffer, std::span<const float> block) {
    auto b = buffer.lock();
    b->samples.insert(b->samples.end(), block.begin(), block.end());
}

TEST(RoundAudio, PieceByPieceMakesExactlyTheWholeRecordingsSamplesAndCount) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t frames;
        std::size_t block;  // samples per delivery; not always whole frames
    };
    const Case cases[] = {
        {48000, 2, 48000 * 3 + 7, 960},  // every third sample, a stereo tail of one frame
        {44100, 1, 44100 * 3 + 1, 441},  // interpolated, 441 mono samples to 160 at 16 kHz
        {16000, 1, 16000 * 4, 333},      // kept as they are
        {22050, 3, 22050 * 2, 1001},     // an incomplete frame in many deliveries
        {48000, 2, 400, 64},             // too short for one row of the count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        const auto all = recording(c.frames, c.channels);
        Guarded<CaptureBuffer> buffer;
        {
            auto b = buffer.lock();
            b->sample_rate = c.rate;
            b->channels = c.channels;
        }

        RoundAudio audio;
        for (std::size_t at = 0; at < all.size(); at += c.block) {
            append(buffer, std::span(all).subspan(at, std::min(c.block, all.size() - at)));
            audio.follow(buffer);
        }
        const auto expected = whole_at_16k(all, c.rate, c.channels);
        if (expected.size() >= 32 * 512 + 1024) {
            // Most of the work was done while the recording grew.
            EXPECT_GE(audio.samples_made() + 1024, expected.size());
            EXPECT_GT(audio.rows_counted(), 0u);
        }

        auto finished = audio.finish(buffer);
        ASSERT_TRUE(finished.has_value()) << finished.error();
        EXPECT_TRUE(same_bits(finished->samples, expected)) << finished->samples.size() << " vs " << expected.size();
        const auto count = expected.size() >= VAD_MIN_SAMPLES ? count_speech_ms(expected) : Result<std::uint32_t>(0u);
        ASSERT_TRUE(count.has_value()) << count.error();
        ASSERT_TRUE(finished->speech.has_value()) << finished->speech.error();
        EXPECT_EQ(*finished->speech, *count);
    }
}

TEST(RoundAudio, NothingRecordedIsEmptyAndAPoisonedBufferFails) {
    Guarded<CaptureBuffer> buffer;
    {
        auto b = buffer.lock();
        b->sample_rate = 48000;
        b->channels = 2;
    }
    RoundAudio empty;
    empty.follow(buffer);
    auto finished = empty.finish(buffer);
    ASSERT_TRUE(finished.has_value()) << finished.error();
    EXPECT_TRUE(finished->samples.empty());
    ASSERT_TRUE(finished->speech.has_value());
    EXPECT_EQ(*finished->speech, 0u);

    buffer.poison_for_test();
    RoundAudio poisoned;
    poisoned.follow(buffer);  // nothing taken
    auto failed = poisoned.finish(buffer);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "capture lock");
}

TEST(AudioFollower, FollowsWhileRecordingAndHandsOverWhatItMade) {
    auto buffer = std::make_shared<Guarded<CaptureBuffer>>();
    {
        auto b = buffer->lock();
        b->sample_rate = 16000;
        b->channels = 1;
    }
    const auto all = recording(24000, 1);  // 46 rows: one block
    append(*buffer, all);
    auto follower = start_audio_follower(buffer, 1ms);
    ASSERT_NE(follower, nullptr);
    ASSERT_TRUE(test::eventually([&] { return follower->rows_counted() == 32; }, "the follower to count a block"));
    // More arrives while the key is held.
    const auto more = recording(4000, 1);
    append(*buffer, more);
    ASSERT_TRUE(test::eventually([&] { return follower->consumed() == all.size() + more.size(); },
                                 "the follower to take what arrived"));
    std::optional<RoundAudio> taken(follower->stop_and_take());
    EXPECT_EQ(taken->rows_counted(), 32u);
    auto finished = taken->finish(*buffer);
    ASSERT_TRUE(finished.has_value());
    std::vector<float> whole = all;
    whole.insert(whole.end(), more.begin(), more.end());
    EXPECT_TRUE(same_bits(finished->samples, whole));
}

}  // namespace
}  // namespace qf
