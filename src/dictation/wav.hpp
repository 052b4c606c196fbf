#pragma once
// 16-bit PCM WAV in memory: the writer of the upload's WAV and the reader of its samples.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qf {

inline constexpr std::uint32_t WAV_SAMPLE_RATE = 16000;
inline constexpr std::size_t WAV_HEADER_BYTES = 44;

// One f32 sample as signed 16-bit: clamped to [-1, 1], scaled by 32767 and truncated toward
// zero, so -1 gives -32767. NaN gives 0: it would pass the clamp unchanged, and casting it to
// an integer is undefined.
[[nodiscard]] constexpr std::int16_t f32_to_i16_sample(float x) {
    if (std::isnan(x)) return 0;
    const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    return static_cast<std::int16_t>(static_cast<std::int32_t>(clamped * 32767.0f));
}

// Every sample through f32_to_i16_sample.
[[nodiscard]] std::vector<std::int16_t> f32_to_i16(std::span<const float> samples);

// A mono 16 kHz 16-bit PCM WAV file: the 44-byte header and one value per sample.
// Fails with "wav writer: ..." when the buffer cannot be had and with "wav write: ..." when
// the samples do not fit the format's 32-bit sizes.
[[nodiscard]] Result<std::string> encode_wav(std::span<const float> samples);

// The bytes of the first "data" chunk of a RIFF/WAVE file, cut at the end of the file when
// its size says more. Fails with "not a WAV" or "WAV has no data chunk".
[[nodiscard]] Result<std::string_view> wav_data_chunk(std::string_view wav);

// The bytes of a data chunk as little-endian signed 16-bit values; an odd last byte is ignored.
[[nodiscard]] std::vector<std::int16_t> wav_channel0_samples(std::string_view data);

}  // namespace qf
