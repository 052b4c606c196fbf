// UI text lookup, catalog parsing, and the output-language menu rows (which parse the
// embedded language data on every call).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "state/i18n.hpp"
#include "state/languages.hpp"
#include "base/build_config.hpp"

namespace {

// Times a lookup with literal arguments. DoNotOptimize takes the result, so the compiler can't
// drop a call whose value nobody else reads.
void BM_LookupTranslation(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qf::lookup_translation("en", "hotkey.taken_at_start"));
}
BENCHMARK(BM_LookupTranslation);

// The same timing for a language and key picked to miss, to set beside the lookup above.
void BM_LookupFallsBackToTheKey(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qf::lookup_translation("xx", "no.such_key"));
}
BENCHMARK(BM_LookupFallsBackToTheKey);

void BM_BuildUiCatalogs(benchmark::State& state) {
    // Fetched once, outside the loop, so only the building is timed; every iteration reads the
    // same rows.
    auto rows = qf::embedded_ui_catalog_rows();
    for (auto _ : state) benchmark::DoNotOptimize(qf::build_ui_catalogs_from(rows, qf::build::SUPPORT_HOST));
    // Counts the rows handed in, not the catalogs built from them.
    state.counters["catalogs"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_BuildUiCatalogs)->Unit(benchmark::kMillisecond);

void BM_LoadLanguageCatalogs(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qf::load_language_catalogs());
}
BENCHMARK(BM_LoadLanguageCatalogs)->Unit(benchmark::kMillisecond);

void BM_LanguageMenuLabels(benchmark::State& state) {
    // Built before the loop so that its string allocations stay out of the measurement.
    const std::vector<std::string> recent = {"de-DE", "fr-FR", "en-US", "ja-JP", "ko-KR"};
    for (auto _ : state) benchmark::DoNotOptimize(qf::language_menu_labels("en", recent, "fr-FR"));
}
BENCHMARK(BM_LanguageMenuLabels)->Unit(benchmark::kMillisecond);

}  // namespace
