#pragma once
// Energy trim: keeps the part of a 16 kHz mono recording that holds sound, with a margin.

#include <cstddef>
#include <span>
#include <vector>

namespace qf {

// 20 ms frames at 16 kHz.
inline constexpr std::size_t TRIM_FRAME_SAMPLES = 320;
// A frame whose RMS reaches this (500 of 32768 steps of 16-bit audio) counts as voiced.
inline constexpr float TRIM_VOICE_THRESHOLD = 500.0f / 32768.0f;
// 400 ms kept before the first and after the last voiced frame.
inline constexpr std::size_t TRIM_PAD_SAMPLES = 6400;

// The samples from 400 ms before the first voiced frame to 400 ms after the last one.
// A recording without a voiced frame comes back whole: whether it holds speech is the
// speech count's decision, not this one's.
[[nodiscard]] std::vector<float> trim_by_energy(std::span<const float> samples);

}  // namespace qf
