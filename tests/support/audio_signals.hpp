#pragma once
// Deterministic test audio at 16 kHz.

#include <cstddef>
#include <string>
#include <vector>

namespace qf::test {

// A recording of the voice-activity data ("speech.s16", "noise.s16", ...), 16 kHz mono, as
// samples in [-1, 1).
[[nodiscard]] std::vector<float> vad_recording(const std::string& name);

// Spoken words at 16 kHz ("speech.s16" of the voice-activity data): more than enough
// speech for a round to be sent.
[[nodiscard]] std::vector<float> spoken_words_16k();

// A voiced-sounding signal: two harmonics under a 3 Hz envelope with a little noise, so Opus
// packets vary in size the way speech makes them.
[[nodiscard]] std::vector<float> speechlike_16k(std::size_t num_samples);

}  // namespace qf::test
