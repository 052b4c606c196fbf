// The voice-activity model loader (dictation/vad over the onnx runner): the bytes of a
// model file. A model that loads runs on a row: it gives probabilities or an error value,
// never a crash, and the same on one thread as on two.
//
// A model that loads may still fail to run: shapes that depend on the row count are only
// known then (tests/unit/vad_test.cpp has such a model). QUILLFEN_FUZZ_VERBOSE=1 prints
// each such error, to look them over.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "dictation/vad.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// The same bits, NaNs included.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto model = qf::load_vad_model_from(bytes);
    if (!model) return 0;

    // A quiet tone, long enough for two blocks of rows.
    constexpr std::size_t ROWS = qf::VAD_BLOCK_ROWS + 1;
    std::vector<float> samples(ROWS * qf::VAD_FRAME_SAMPLES);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(static_cast<float>(i) * 0.2f);

    qf::VadState state;
    auto one_row = qf::speech_probabilities_of_rows(*model, samples, 0, 1, state, qf::onnx::RunOptions{1, 32});
    if (one_row) {
        (void)qf::speech_ms_from_probabilities(*one_row);
    } else {
        FUZZ_CHECK(one_row.error().starts_with("vad run: ") || one_row.error().starts_with("vad output: "));
        if (std::getenv("QUILLFEN_FUZZ_VERBOSE")) std::fprintf(stderr, "loads, does not run: %s\n", one_row.error().c_str());
    }

    // The runner's results do not depend on its thread count.
    qf::VadState alone_state, shared_state;
    auto alone = qf::speech_probabilities_of_rows(*model, samples, 0, ROWS, alone_state, qf::onnx::RunOptions{1, 32});
    auto shared = qf::speech_probabilities_of_rows(*model, samples, 0, ROWS, shared_state, qf::onnx::RunOptions{2, 32});
    FUZZ_CHECK(alone.has_value() == shared.has_value());
    if (alone) {
        FUZZ_CHECK(same_bits(*alone, *shared));
        FUZZ_CHECK(same_bits(alone_state.h, shared_state.h) && same_bits(alone_state.c, shared_state.c));
    } else {
        FUZZ_CHECK(alone.error() == shared.error());
    }
    return 0;
}
