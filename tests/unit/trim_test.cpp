#include "dictation/trim.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <utility>
#include <vector>

namespace qf {
namespace {

struct Burst {
    std::size_t from;
    std::size_t to;
    float value;  // alternating sign, so the RMS of the burst is |value|
};

struct TrimCase {
    const char* name;
    std::size_t num_samples;
    std::vector<Burst> bursts;
    std::size_t keep_from;
    std::size_t keep_to;
};
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

// Quiet ramp under the bursts, different at every index, so the kept span's position shows.
std::vector<float> recording(const TrimCase& c) {
    std::vector<float> samples(c.num_samples);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 1e-8f;
    for (const Burst& b : c.bursts) {
        for (std::size_t i = b.from; i < b.to; ++i) samples[i] = (i % 2 == 0) ? b.value : -b.value;
    }
    return samples;
}

class TrimByEnergy : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimByEnergy, KeepsVoicedSpanWithMargin) {
    const TrimCase& c = GetParam();
    const std::vector<float> samples = recording(c);
    const std::vector<float> kept = trim_by_energy(samples);
    const std::vector<float> expected(samples.begin() + static_cast<std::ptrdiff_t>(c.keep_from),
                                      samples.begin() + static_cast<std::ptrdiff_t>(c.keep_to));
    ASSERT_EQ(kept.size(), expected.size());
    EXPECT_EQ(kept, expected);
}

constexpr float LOUD = 0.25f;
const float AT_THRESHOLD = TRIM_VOICE_THRESHOLD;
const float BELOW_THRESHOLD = std::nextafter(TRIM_VOICE_THRESHOLD, 0.0f);

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimByEnergy,
    testing::Values(TrimCase{"empty", 0, {}, 0, 0},
                    TrimCase{"one_voiced_frame", 16000, {{3200, 3520, LOUD}}, 0, 9920},
                    TrimCase{"two_voiced_frames", 16000, {{8000, 8320, LOUD}, {12000, 12320, LOUD}}, 1600, 16000},
                    TrimCase{"voiced_at_start_and_margin_inside", 20000, {{0, 320, LOUD}}, 0, 6720},
                    TrimCase{"rms_exactly_at_threshold_is_voiced", 16000, {{6400, 6720, AT_THRESHOLD}}, 0, 13120},
                    TrimCase{"never_reaches_threshold_comes_back_whole", 16000, {{0, 16000, BELOW_THRESHOLD}}, 0,
                             16000},
                    // The short last frame's RMS is taken over its own 100 samples; over 320 it
                    // would be 0.0112 and unvoiced.
                    TrimCase{"short_last_frame_rms_over_its_own_length", 16100, {{16000, 16100, 0.02f}}, 9600, 16100},
                    // A voiced sample alone inside a frame makes the whole frame count.
                    TrimCase{"frame_end_not_burst_end", 32000, {{20000, 20010, LOUD}}, 19840 - 6400, 20160 + 6400}),
    [](const testing::TestParamInfo<TrimCase>& info) { return info.param.name; });

TEST(TrimByEnergyNaN, FrameWithNaNIsNotVoicedAndDoesNotDisturbOthers) {
    std::vector<float> samples(16000, 0.0f);
    samples[100] = std::nanf("");
    for (std::size_t i = 9600; i < 9920; ++i) samples[i] = LOUD;
    const std::vector<float> kept = trim_by_energy(samples);
    EXPECT_EQ(kept.size(), 16000u - 3200u);  // kept from 3200 to the end
}

}  // namespace
}  // namespace qf
