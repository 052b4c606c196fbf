// Voice-activity detection: the speech count of a 120 s recording (3750 rows, one run) and
// loading the embedded model. bench/vad_vs_onnxruntime.sh sets these beside onnxruntime.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dictation/vad.hpp"

namespace {

// Voiced bursts (a pitch and its octave under a 3 Hz envelope) over faint noise, 16 kHz.
std::vector<float> speechlike(std::size_t n) {
    std::vector<float> s(n);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float t = static_cast<float>(i) / 16000.0f;
        const float envelope = std::sin(6.2831853f * 3.0f * t) > 0.0f ? 0.4f : 0.02f;
        const float voiced = std::sin(6.2831853f * 180.0f * t) + 0.5f * std::sin(6.2831853f * 360.0f * t);
        s[i] = envelope * voiced + (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.02f;
    }
    return s;
}

void BM_CountSpeechMs120s(benchmark::State& state) {
    const auto& model = qf::vad_model();
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    const auto samples = speechlike(120 * 16000);
    for (auto _ : state) {
        auto ms = qf::count_speech_ms_with(*model, samples);
        if (!ms) {
            state.SkipWithError(ms.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(*ms);
    }
    state.counters["rows"] = static_cast<double>(samples.size() / qf::VAD_FRAME_SAMPLES);
}
BENCHMARK(BM_CountSpeechMs120s)->Unit(benchmark::kMillisecond)->UseRealTime();

// One run of the model alone on the same rows, with a given number of threads (0: one per core).
void BM_VadRun120sThreads(benchmark::State& state) {
    const auto& model = qf::vad_model();
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    const auto samples = speechlike(120 * 16000);
    const auto rows = static_cast<std::int64_t>(samples.size() / qf::VAD_FRAME_SAMPLES);
    const auto input = qf::build_vad_rows(samples);
    const std::vector<float> zeros(128, 0.0f);
    const std::vector<qf::onnx::TensorView> inputs = {{{rows, 576}, input}, {{1, 1, 128}, zeros}, {{1, 1, 128}, zeros}};
    const qf::onnx::RunOptions options{.threads = static_cast<unsigned>(state.range(0))};
    for (auto _ : state) {
        auto out = model->run(inputs, options);
        if (!out) {
            state.SkipWithError(out.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(out->front().f32.data());
    }
}
BENCHMARK(BM_VadRun120sThreads)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadVadModel(benchmark::State& state) {
    for (auto _ : state) {
        auto model = qf::load_vad_model();
        if (!model) {
            state.SkipWithError(model.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(model->node_count());
    }
}
BENCHMARK(BM_LoadVadModel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
