// The WAV chunk walk (dictation/wav): the data chunk it finds lies inside the file, right
// after its "data" header, and a WAV the writer makes gives back its samples.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "dictation/wav.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view wav(reinterpret_cast<const char*>(data), size);
    if (auto chunk = qf::wav_data_chunk(wav)) {
        FUZZ_CHECK(chunk->data() >= wav.data() + 20 && chunk->data() + chunk->size() <= wav.data() + wav.size());
        FUZZ_CHECK(std::string_view(chunk->data() - 8, 4) == "data");
        const auto samples = qf::wav_channel0_samples(*chunk);
        FUZZ_CHECK(samples.size() == chunk->size() / 2);
    }

    // The bytes as float samples, written and walked again.
    std::vector<float> samples(size / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * sizeof(float));
    auto written = qf::encode_wav(samples);
    FUZZ_CHECK(written.has_value());
    FUZZ_CHECK(written->size() == qf::WAV_HEADER_BYTES + 2 * samples.size());
    auto chunk = qf::wav_data_chunk(*written);
    FUZZ_CHECK(chunk.has_value());
    FUZZ_CHECK(qf::wav_channel0_samples(*chunk) == qf::f32_to_i16(samples));
    return 0;
}
