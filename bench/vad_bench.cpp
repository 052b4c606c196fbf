// Voice-activity detection: the speech count of a 120 s recording (3750 rows, one run) and
// loading the embedded model. bench/vad_vs_onnxruntime.sh sets these beside onnxruntime.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dictation/vad.hpp"

namespace {

// Voiced bursts (two triangle waves, 250 and 125 Hz, switched on and off three times a
// second) over faint noise, 16 kHz. Every step is exact or rounds once, so the JavaScript
// side of vad_vs_onnxruntime.sh makes the very same samples.
float triangle(std::size_t i, std::size_t period) {
    const auto phase = static_cast<float>(2 * (i % period)) - static_cast<float>(period);
    return std::fabs(phase) / static_cast<float>(period) - 0.5f;
}

std::vector<float> speechlike(std::size_t n) {
    std::vector<float> s(n);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float envelope = (i / 2667) % 2 == 0 ? 0.375f : 0.015625f;
        const float voiced = triangle(i, 64) + 0.5f * triangle(i, 128);
        const float hiss = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.015625f;
        s[i] = envelope * voiced + hiss;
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
    std::uint32_t speech_ms = 0;
    for (auto _ : state) {
        auto ms = qf::count_speech_ms_with(*model, samples);
        if (!ms) {
            state.SkipWithError(ms.error().c_str());
            return;
        }
        speech_ms = *ms;
        benchmark::DoNotOptimize(speech_ms);
    }
    state.counters["rows"] = static_cast<double>(samples.size() / qf::VAD_FRAME_SAMPLES);
    state.counters["speech_ms"] = speech_ms;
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
