/*
 * Tests the way from samples to milliseconds of speech: cutting a recording into overlapping rows,
 * running a model over them, and counting 32 ms for each row whose probability reaches the
 * threshold. Small ONNX graphs built in the tests replace the real model where the result must be
 * known by hand or a failure is wanted; the real model is held against golden values and
 * recordings. Further tests cover the cell that loads a model once for its callers, and the
 * counter that takes a growing recording through advance and settles the rest in finish.
 */
#include "dictation/vad.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "base/json.hpp"
#include "support/audio_signals.hpp"
#include "support/eventually.hpp"
#include "support/onnx_graphs.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using test::GraphBuilder;
using test::i64_tensor;

// The values are small whole numbers, which a float holds exactly, so the rows can be compared for
// equality.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
    return v;
}

TEST(VadRows, RowsOverlapBySixtyFourSamples) {
    struct Case {
        std::size_t samples, rows;
    };
    // A row needs 512 new samples, and a remainder gives none: 1535 samples make 2 rows, 1536 make
    // 3.
    for (const auto& c : {Case{511, 0}, Case{512, 1}, Case{1000, 1}, Case{1024, 2}, Case{1535, 2}, Case{1536, 3}}) {
        SCOPED_TRACE(c.samples);
        const auto samples = ramp(c.samples);  // sample i holds i + 1, so 0 marks padding
        const auto rows = build_vad_rows(samples);
        ASSERT_EQ(rows.size(), c.rows * 576);
        for (std::size_t k = 0; k < c.rows; ++k) {
            for (std::size_t j = 0; j < 576; ++j) {
                // Signed, because the first 64 columns of row 0 lie before the recording: column 0
                // is sample -64 and must be zero. In row 1 the same column is sample 512 - 64 =
                // 448.
                const auto source = static_cast<std::int64_t>(512 * k + j) - 64;
                const float expected = source < 0 ? 0.0f : samples[static_cast<std::size_t>(source)];
                ASSERT_EQ(rows[k * 576 + j], expected) << "row " << k << " column " << j;
            }
        }
    }
    // The second row of 1024 samples begins with samples 448 to 511.
    const auto rows = build_vad_rows(ramp(1024));
    // Values are the sample index plus one. Columns 0 to 63 repeat the end of the previous row's
    // samples, and column 64 is the first new one, sample 512.
    EXPECT_EQ(rows[576], 449.0f);
    EXPECT_EQ(rows[576 + 63], 512.0f);
    EXPECT_EQ(rows[576 + 64], 513.0f);
}

// A model of the voice interface whose probability for a row is the row's first new sample.
std::string first_sample_model() {
    GraphBuilder g;
    g.input("input", {std::string("rows"), std::int64_t{576}}).input("h", {std::int64_t{1}, std::int64_t{1}, std::int64_t{128}});
    g.input("c", {std::int64_t{1}, std::int64_t{1}, std::int64_t{128}}).output("speech_probs");
    // The slice takes column 64 alone, the one behind the 64 repeated samples, and the reshape
    // turns the column into a flat list with one value per row. No node reads h and c; they are
    // declared because they belong to the interface.
    g.constant("starts", i64_tensor({64})).constant("ends", i64_tensor({65})).constant("axes", i64_tensor({1}));
    g.constant("flat", i64_tensor({-1}));
    g.node("Slice", {"input", "starts", "ends", "axes"}, {"first"}).node("Reshape", {"first", "flat"}, {"speech_probs"});
    return g.bytes();
}

// Samples whose rows get these probabilities from first_sample_model.
std::vector<float> rows_with(const std::vector<float>& probabilities, std::size_t extra = 0) {
    std::vector<float> samples(probabilities.size() * 512 + extra, 0.0f);
    // Sample k * 512 lands in column 64 of row k, where the model picks it up. The extra samples
    // come after the last whole row.
    for (std::size_t k = 0; k < probabilities.size(); ++k) samples[k * 512] = probabilities[k];
    return samples;
}

TEST(VadThreshold, CountsRowsAtOrAboveThreshold) {
    auto model = load_vad_model_from(first_sample_model());
    ASSERT_TRUE(model.has_value()) << model.error();
    // The nearest float under the threshold, so the test notices a comparison that is off by the
    // smallest step or leaves out the threshold itself.
    const float below = std::nextafter(0.35f, 0.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        std::size_t extra;
        std::uint32_t ms;
    };
    // The expected time is 32 ms for each counted row: of 0.9, 0.35, 0.5, 1.0 and 0.1 four reach
    // the threshold, which makes 128.
    const std::vector<Case> cases = {
        {"exactly the threshold counts", {0.35f}, 0, 32},
        {"just below does not", {below}, 0, 0},
        {"NaN does not", {nan, 1.0f}, 0, 32},
        {"four rows: 128 ms, enough for a round", {0.9f, 0.35f, 0.5f, 1.0f, 0.1f}, 0, 128},
        {"three rows: 96 ms", {0.9f, 0.35f, 0.5f, below, 0.1f}, 0, 96},
        {"a partial row is not looked at", {0.0f}, 511, 0},
        {"too short for a row", {}, 511, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto samples = rows_with(c.probabilities, c.extra);
        if (c.extra) samples[c.probabilities.size() * 512] = 1.0f;  // would count if it were a row
        auto ms = count_speech_ms_with(*model, samples);
        ASSERT_TRUE(ms.has_value()) << ms.error();
        EXPECT_EQ(*ms, c.ms);
    }
}

TEST(VadErrors, RunAndOutputFailuresAreNamed) {
    // The run fails: a row count other than 2 cannot take this shape.
    GraphBuilder fixed;
    fixed.input("input", {std::string("rows"), std::int64_t{576}}).input("h", {std::int64_t{1}, std::int64_t{1}, std::int64_t{128}});
    fixed.input("c", {std::int64_t{1}, std::int64_t{1}, std::int64_t{128}}).output("speech_probs");
    // 1152 is 2 * 576, while the three rows given below hold 1728 values. The row count is open in
    // the declared input, so the model loads and the failure comes only when it runs.
    fixed.constant("shape", i64_tensor({1152})).node("Reshape", {"input", "shape"}, {"speech_probs"});
    auto run_fails = load_vad_model_from(fixed.bytes());
    ASSERT_TRUE(run_fails.has_value()) << run_fails.error();
    auto ms = count_speech_ms_with(*run_fails, rows_with({0.5f, 0.5f, 0.5f}));
    ASSERT_FALSE(ms.has_value());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(ms.error().rfind("vad run: ", 0), 0u) << ms.error();
    EXPECT_NE(ms.error().find("cannot reshape"), std::string::npos) << ms.error();

    // Output 0 holds integers.
    GraphBuilder ints;
    ints.input("input", {std::string("rows"), std::int64_t{576}}).input("h", {std::int64_t{1}, std::int64_t{1}, std::int64_t{128}});
    ints.input("c", {std::int64_t{1}, std::int64_t{1}, std::int64_t{128}}).output("counts").output("speech_probs");
    // The integer constant is itself the first output. The named output still gets floats, so the
    // expected error shows that the output is taken by its position and not by its name.
    ints.constant("counts", i64_tensor({1, 2})).node("Relu", {"h"}, {"speech_probs"});
    auto not_f32 = load_vad_model_from(ints.bytes());
    ASSERT_TRUE(not_f32.has_value()) << not_f32.error();
    ms = count_speech_ms_with(*not_f32, rows_with({0.5f}));
    ASSERT_FALSE(ms.has_value());
    EXPECT_EQ(ms.error(), "vad output: the tensor holds i64 values, not f32");
}

TEST(VadModelCell, LoadErrorIsKeptForTheProcess) {
    std::atomic<int> loads{0};
    VadModelCell cell([&] {
        ++loads;
        return load_vad_model_from("certainly not a model");
    });
    // 2048 samples are four rows, enough for the count to need the model.
    const std::vector<float> samples(2048, 0.25f);
    auto first = count_speech_ms(cell, samples);
    auto second = count_speech_ms(cell, samples);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), "vad model: the model file is damaged or not an ONNX model");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), first.error());
    // The second call got the same error without another load, so a failed load is not tried
    // again.
    EXPECT_EQ(loads.load(), 1);
}

TEST(VadModelCell, ConcurrentFirstCallersShareOneLoad) {
    std::atomic<int> loads{0};
    std::atomic<std::size_t> callers{0};
    // Filled with an error beforehand, so a thread that stores nothing shows up in the checks at
    // the end.
    std::vector<Result<std::uint32_t>> results(6, fail("not run"));
    const std::string bytes = first_sample_model();
    VadModelCell cell([&] {
        ++loads;
        // The load lasts until every caller has come, so the others call while it runs.
        EXPECT_TRUE(test::eventually([&] { return callers.load() == results.size(); }, "every caller"));
        return load_vad_model_from(bytes);
    });
    const auto samples = rows_with({0.9f, 0.2f, 0.4f});
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            // Must come before the call. The caller that runs the load is one of those the loader
            // waits for, so counting afterwards would leave the loader waiting for a number that
            // cannot be reached.
            ++callers;
            // Each thread writes its own element and the results are read after the joins, so no
            // lock is needed.
            results[i] = count_speech_ms(cell, samples);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(loads.load(), 1);
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value()) << r.error();
        // 0.9 and 0.4 reach the threshold and 0.2 does not: two rows of 32 ms.
        EXPECT_EQ(*r, 64u);
    }
}

TEST(VadModel, MatchesTheReferenceProbabilities) {
    // Golden values from tools/vad_model/reference.py (float64 numpy) on the same model.
    const auto& model = vad_model();
    ASSERT_TRUE(model.has_value()) << model.error();
    auto golden = parse_json(test::read_all(test::data_file("vad/golden.json")));
    ASSERT_TRUE(golden.has_value()) << golden.error();
    // Keeps an empty or shortened golden file from passing with nothing compared.
    ASSERT_GE((*golden)["cases"].size(), 4u);
    for (const auto& c : (*golden)["cases"]) {
        const std::string file = c["file"];
        SCOPED_TRACE(file);
        const auto samples = test::vad_recording(file);
        auto probabilities = speech_probabilities(*model, samples);
        ASSERT_TRUE(probabilities.has_value()) << probabilities.error();
        const auto& expected = c["probabilities"];
        ASSERT_EQ(probabilities->size(), expected.size());
        ASSERT_EQ(probabilities->size(), samples.size() / 512);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The reference was calculated in double precision and the model gives floats, so a
            // small difference is allowed.
            EXPECT_NEAR((*probabilities)[i], expected[i].get<double>(), 1e-5) << "row " << i;
        }
    }
}

TEST(VadModel, SpeechFixtureCountsAndSilenceDoesNot) {
    auto speech = count_speech_ms(test::vad_recording("speech.s16"));
    ASSERT_TRUE(speech.has_value()) << speech.error();
    // At least ten rows must count as speech. The silent recording below must not give a single
    // one.
    EXPECT_GE(*speech, 10u * 32u);
    auto silence = count_speech_ms(test::vad_recording("silence.s16"));
    ASSERT_TRUE(silence.has_value()) << silence.error();
    EXPECT_EQ(*silence, 0u);
}

// A recording of several blocks whose rows the model tells apart: the fixtures one after the
// other, again and again.
std::vector<float> long_recording(std::size_t num_samples) {
    std::vector<float> out;
    const auto speech = test::vad_recording("speech.s16");
    const auto noise = test::vad_recording("noise.s16");
    const auto square = test::vad_recording("full_scale.s16");
    while (out.size() < num_samples) {
        for (const auto* part : {&speech, &noise, &speech, &square}) out.insert(out.end(), part->begin(), part->end());
    }
    // The loop adds whole fixtures and may overshoot, so the end is cut to the length asked for.
    out.resize(num_samples);
    return out;
}

// Compares bits and not values: 0.0 and -0.0 differ here, and a NaN equals the same NaN, both
// unlike with ==.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(SpeechCounter, BlockByBlockGivesExactlyWhatOneRunOverTheWholeGives) {
    const auto& model = vad_model();
    ASSERT_TRUE(model.has_value()) << model.error();
    // As long as the longest case below, 130 rows and 300 samples. The shorter cases use its
    // beginning.
    const auto recording = long_recording(130 * 512 + 300);
    struct Case {
        std::size_t rows;
        std::size_t extra;
        std::size_t step;  // samples added between two advances
    };
    // The row counts lie on, just under and just over multiples of the 32-row block, and most
    // steps do not fit the row length, so advances end in the middle of rows and blocks.
    const Case cases[] = {
        {1, 0, 100}, {31, 511, 4000}, {32, 0, 512}, {33, 17, 3200}, {64, 5, 7919}, {95, 0, 16384}, {130, 300, 1201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, advancing by " + std::to_string(c.step));
        const std::span<const float> whole(recording.data(), c.rows * 512 + c.extra);
        auto expected = speech_probabilities(*model, whole);
        ASSERT_TRUE(expected.has_value()) << expected.error();

        SpeechCounter counter;
        // Every advance gets the recording from its start and not only the new samples, beginning
        // with an empty one. The loop stops before the full length, which the call after it adds.
        for (std::size_t n = 0; n < whole.size(); n += c.step) counter.advance(whole.first(n));
        counter.advance(whole);
        // Whole blocks ran while the recording grew; only the rest is left for the finish.
        EXPECT_EQ(counter.rows_done(), c.rows / 32 * 32);
        auto ms = counter.finish(whole);
        ASSERT_TRUE(ms.has_value()) << ms.error();
        // Exact equality, not a tolerance: cutting the run into blocks must leave no trace in the
        // probabilities.
        EXPECT_TRUE(same_bits(counter.probabilities(), *expected));
        EXPECT_EQ(*ms, speech_ms_from_probabilities(*expected));
    }
}

TEST(SpeechCounter, ShortRecordingsCountNothingWithoutTheModel) {
    std::atomic<int> loads{0};
    VadModelCell cell([&] {
        ++loads;
        return load_vad_model_from("certainly not a model");
    });
    {
        SpeechCounter counter(&cell);
        // One sample short of a row, so there is nothing to ask the model about. The load would
        // fail, so a count of 0 without an error also shows that it was not tried.
        const std::vector<float> short_one(511, 0.5f);
        counter.advance(short_one);
        auto ms = counter.finish(short_one);
        ASSERT_TRUE(ms.has_value()) << ms.error();
        EXPECT_EQ(*ms, 0u);
        EXPECT_EQ(loads.load(), 0);
    }
    // From one row on the model is used, and its load error is the count's.
    SpeechCounter counter(&cell);
    const std::vector<float> one_row(512, 0.5f);
    // Finish is called without any advance before it and has to do the whole work itself.
    auto ms = counter.finish(one_row);
    ASSERT_FALSE(ms.has_value());
    EXPECT_EQ(ms.error(), "vad model: the model file is damaged or not an ONNX model");
    EXPECT_EQ(loads.load(), 1);
}

}  // namespace
}  // namespace qf
