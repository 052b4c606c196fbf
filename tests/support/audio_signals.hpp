#pragma once
// Deterministic test audio at 16 kHz.

#include <cstddef>
#include <vector>

namespace qf::test {

// A voiced-sounding signal: two harmonics under a 3 Hz envelope with a little noise, so Opus
// packets vary in size the way speech makes them.
[[nodiscard]] std::vector<float> speechlike_16k(std::size_t num_samples);

}  // namespace qf::test
