/*
 * Supplies float samples for audio tests, either scaled from 16-bit recordings or computed from
 * sines and a fixed-seed noise generator, so equal arguments give equal signals.
 */
#include "support/audio_signals.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>

#include "dictation/wav.hpp"
#include "support/test_support.hpp"

namespace qf::test {

std::vector<float> vad_recording(const std::string& name) {
    const auto pcm = wav_channel0_samples(read_all(data_file("vad/" + name)));
    std::vector<float> samples(pcm.size());
    // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
    for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
    return samples;
}

std::vector<float> spoken_words_16k() { return vad_recording("speech.s16"); }

std::vector<float> speechlike_16k(std::size_t num_samples) {
    std::vector<float> out(num_samples);
    std::uint32_t noise = 0x12345678u;
    constexpr double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t i = 0; i < num_samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // Unsigned overflow wraps modulo 2^32, which this generator relies on.
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits become a value in [-0.5, 0.5); the low bits of such a generator are the
        // least random.
        const double white = static_cast<double>(noise >> 8) / static_cast<double>(1u << 24) - 0.5;
        const double envelope = 0.5 + 0.5 * std::sin(two_pi * 3.0 * t);
        const double voice = 0.3 * std::sin(two_pi * 180.0 * t) + 0.15 * std::sin(two_pi * 720.0 * t + 0.3);
        out[i] = static_cast<float>(envelope * voice + 0.02 * white);
    }
    return out;
}

}  // namespace qf::test
