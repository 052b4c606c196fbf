// The capture path's hot spots: the real-time input callback for one 10 ms block (48 kHz
// stereo), into memory already touched (arg 1) or into reserved memory it touches first, as
// a live round does (arg 0); and the conversion of a whole two-minute round to 16 kHz mono.

#include <benchmark/benchmark.h>

#include <cmath>

#include "dictation/audio.hpp"

namespace qf {
namespace {

std::vector<float> signal(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    return v;
}

void BM_CaptureCallback10msStereo48k(benchmark::State& state) {
    const std::vector<float> block = signal(480 * 2);
    const std::uint64_t capacity = capture_capacity(48000, 2, 120);
    Guarded<CaptureBuffer> buffer;
    {
        auto b = buffer.lock();
        b->sample_rate = 48000;
        b->channels = 2;
        b->samples.reserve(capacity);
        if (state.range(0) == 1) {
            b->samples.resize(capacity);
            b->samples.clear();
        }
    }
    for (auto _ : state) {
        capture_data_callback(buffer, capacity, block);
        // Keep appending within the reserved round, as a live round does.
        auto b = buffer.lock();
        if (b->samples.size() >= capacity) {
            state.PauseTiming();
            b->samples.clear();  // from here on the pages are resident
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
// One pass through a fresh round (12,000 blocks fill it), then blocks into resident memory.
BENCHMARK(BM_CaptureCallback10msStereo48k)->Arg(0)->Iterations(11000);
BENCHMARK(BM_CaptureCallback10msStereo48k)->Arg(1);

void BM_RoundTo16kMono(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const std::vector<float> interleaved = signal(static_cast<std::size_t>(rate) * 2 * 120);  // 120 s stereo
    for (auto _ : state) {
        auto mono = downmix_to_mono(interleaved, 2);
        const double step = rate / 16000.0;
        const auto upto = static_cast<std::uint64_t>(std::floor(static_cast<double>(mono.size()) / step));
        MonoResampler resampler{std::move(mono), 0, rate};
        auto out = resample_to_16k(resampler, upto);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RoundTo16kMono)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qf
