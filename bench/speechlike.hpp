#pragma once
// Speech-like audio for the benchmarks: two harmonics under a 3 Hz envelope with a little
// noise, so the encoders and the speech count meet something shaped like a voice.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace qf::bench {

class Speechlike {
public:
    // The value at `t` seconds; calls go forward in time (the noise is a running sequence).
    float at(double t) {
        constexpr double two_pi = 2.0 * std::numbers::pi;
        m_noise = m_noise * 1664525u + 1013904223u;
        const double white = static_cast<double>(m_noise >> 8) / static_cast<double>(1u << 24) - 0.5;
        const double envelope = 0.5 + 0.5 * std::sin(two_pi * 3.0 * t);
        return static_cast<float>(envelope * (0.3 * std::sin(two_pi * 180.0 * t) +
                                              0.15 * std::sin(two_pi * 720.0 * t + 0.3)) +
                                  0.02 * white);
    }

private:
    std::uint32_t m_noise = 0x2468ACEu;
};

// Interleaved stereo at `rate`, the right channel a little quieter than the left.
inline std::vector<float> speechlike_stereo(std::size_t frames, std::uint32_t rate) {
    std::vector<float> out(frames * 2);
    Speechlike voice;
    for (std::size_t i = 0; i < frames; ++i) {
        const float x = voice.at(static_cast<double>(i) / rate);
        out[2 * i] = x;
        out[2 * i + 1] = 0.9f * x;
    }
    return out;
}

}  // namespace qf::bench
