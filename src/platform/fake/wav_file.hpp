#pragma once
// Reads a WAV file into interleaved float samples: PCM of 8, 16, 24 or 32 bits and IEEE
// float of 32 or 64 bits, plain or in the extensible layout. Test fixtures only.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qf {

struct WavAudio {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;  // interleaved, full scale ±1
};

[[nodiscard]] Result<WavAudio> parse_wav(std::string_view bytes);
[[nodiscard]] Result<WavAudio> read_wav(const std::filesystem::path& path);

}  // namespace qf
