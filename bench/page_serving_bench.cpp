// Serving a page from the embedded assets: Brotli decompression, fresh nonces and the
// policy header, as every request does, against serving a script, which only decompresses.

#include <benchmark/benchmark.h>

#include "surface/app_context.hpp"

namespace {

void serve(benchmark::State& state, const char* path) {
    qf::AppContext context = qf::generate_context(qf::embedded_page_assets());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto page = qf::serve_asset(context, path);
        if (!page) {
            state.SkipWithError(page.error().c_str());
            return;
        }
        bytes += page->body.size();
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ServeSettingsPage(benchmark::State& state) { serve(state, "/settings.html"); }
void BM_ServeFallbackToHud(benchmark::State& state) { serve(state, "/favicon.ico"); }
void BM_ServeScript(benchmark::State& state) { serve(state, "/waveform.js"); }

BENCHMARK(BM_ServeSettingsPage);
BENCHMARK(BM_ServeFallbackToHud);
BENCHMARK(BM_ServeScript);

}  // namespace
