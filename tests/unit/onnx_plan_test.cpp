// Planning and running: graph checks, the inputs of a run, and row blocks on several threads.

#include "onnx/plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "base/thread.hpp"
#include "dictation/vad.hpp"
#include "support/onnx_graphs.hpp"

namespace qf {
namespace {

using test::f32_tensor;
using test::GraphBuilder;
using test::i64_tensor;

// Each case starts from a fresh builder that already declares input 'x' with 4 elements, so its
// lambda adds only what makes the graph invalid. load_model has to refuse it before any run, and
// the expected text is matched as a substring.
TEST(OnnxPlan, GraphsThatCannotRun) {
    struct Case {
        const char* name;
        std::function<void(GraphBuilder&)> build;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"cycle",
         [](GraphBuilder& g) { g.output("b").node("Relu", {"b"}, {"a"}).node("Relu", {"a"}, {"b"}); },
         "cycle"},
        {"reads a value nothing defines", [](GraphBuilder& g) { g.output("a").node("Relu", {"nowhere"}, {"a"}); },
         "reads 'nowhere'"},
        {"defines a value twice",
         [](GraphBuilder& g) { g.output("a").node("Relu", {"x"}, {"a"}).node("Sqrt", {"x"}, {"a"}); },
         "'a' is defined more than once"},
        {"overwrites an input", [](GraphBuilder& g) { g.output("x").node("Relu", {"x"}, {"x"}); },
         "'x' is defined more than once"},
        {"output not defined", [](GraphBuilder& g) { g.output("ghost"); }, "graph output 'ghost'"},
        {"pads computed at run time",
         [](GraphBuilder& g) { g.output("y").node("Pad", {"x", "x"}, {"y"}); }, "the pads must be a constant"},
        {"more outputs than the operator has",
         [](GraphBuilder& g) { g.output("y").node("Relu", {"x"}, {"y", "z"}); }, "lists 2 outputs"},
        {"too few inputs", [](GraphBuilder& g) { g.output("y").node("Add", {"x"}, {"y"}); }, "takes 2 inputs"},
        {"an input larger than any run can feed",
         [](GraphBuilder& g) {
             // The two axes multiply to 2^80 elements, more than a 64-bit count holds, so a size
             // check that simply multiplied them would overflow.
             g.input("big", {std::int64_t{1} << 40, std::int64_t{1} << 40}).output("y").node("Relu", {"big"}, {"y"});
         },
         "input 'big': tensor [1099511627776, 1099511627776] is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphBuilder g;
        g.input("x", {std::int64_t{4}});
        c.build(g);
        auto plan = onnx::load_model(g.bytes(), {});
        ASSERT_FALSE(plan.has_value());
        EXPECT_NE(plan.error().find(c.error), std::string::npos) << plan.error();
    }
}

TEST(OnnxPlan, OperatorSetsOutsideTheKnownFormsAreRefused) {
    for (std::int64_t opset : {12, 19}) {
        GraphBuilder g(opset);
        g.input("x", {std::int64_t{4}}).output("y").node("Relu", {"x"}, {"y"});
        auto plan = onnx::load_model(g.bytes(), {});
        ASSERT_FALSE(plan.has_value()) << opset;
        EXPECT_NE(plan.error().find("operator set " + std::to_string(opset)), std::string::npos) << plan.error();
    }
}

TEST(OnnxPlan, NodesNobodyReadsAreNotRun) {
    // The Reshape would fail for any run with other than 7 rows; nothing reads it.
    GraphBuilder g;
    g.input("x", {std::string("rows"), std::int64_t{2}}).output("y").constant("seven", i64_tensor({7, 2}));
    g.node("Reshape", {"x", "seven"}, {"unused"}).node("Relu", {"x"}, {"y"});
    const std::vector<float> x = {-1, 2, 3, -4};
    // The 2 by 2 input has 4 values and the constant shape needs 7 * 2 = 14, so this run succeeds
    // only if the Reshape is left out. Relu turns -1 and -4 into 0.
    auto out = test::run_graph(g.bytes(), {{{2, 2}, x}});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ((*out)[0].f32, (std::vector<float>{0, 2, 3, 0}));
}

TEST(OnnxPlan, ConstantsAreComputedWhilePlanning) {
    // Unsqueeze and Mul on initializers only: the run computes nothing but the Add.
    GraphBuilder g;
    g.input("x", {std::int64_t{1}, std::int64_t{2}}).output("y");
    g.constant("k", f32_tensor({2}, {1, 2})).constant("axis", i64_tensor({0})).constant("three", f32_tensor({}, {3}));
    // Unsqueeze turns k from shape {2} into {1, 2}, Mul gives {3, 6}, and adding {10, 20} yields
    // {13, 26}. Only the Add depends on a run input, hence the node count of 1.
    g.node("Unsqueeze", {"k", "axis"}, {"k2"}).node("Mul", {"k2", "three"}, {"k3"}).node("Add", {"x", "k3"}, {"y"});
    auto plan = onnx::load_model(g.bytes(), {});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->node_count(), 1u);
    const std::vector<float> x = {10, 20};
    auto out = plan->run(std::vector<onnx::TensorView>{{{1, 2}, x}});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ((*out)[0].f32, (std::vector<float>{13, 26}));
}

TEST(OnnxPlan, RunInputsMustMatchTheFacts) {
    GraphBuilder g;
    g.input("a", {std::string("n"), std::int64_t{2}}).input("b", {std::string("n"), std::int64_t{2}}).output("y");
    g.node("Add", {"a", "b"}, {"y"});
    auto plan = onnx::load_model(g.bytes(), {});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::vector<float> four(4, 1.0f), six(6, 1.0f), three(3, 1.0f);
    struct Case {
        const char* name;
        std::vector<onnx::TensorView> inputs;
        const char* error;
    };
    // One plan serves all cases, so a refused run must not spoil the next. The 3 by 2 tensor gets
    // six values so that only the clash over n is wrong. In the fixed dimension case n differs too
    // (1 and 2), so the bad axis of the first input has to be reported before that clash.
    const std::vector<Case> cases = {
        {"one input missing", {{{2, 2}, four}}, "takes 2 inputs, not 1"},
        {"rank", {{{4}, four}, {{2, 2}, four}}, "must have 2 dimensions"},
        {"fixed dimension", {{{1, 4}, four}, {{2, 2}, four}}, "must be 2 long on axis 1"},
        {"symbol bound twice", {{{2, 2}, four}, {{3, 2}, six}}, "'n' is 3 here and 2 elsewhere"},
        {"values for another shape", {{{2, 2}, three}, {{2, 2}, four}}, "has 3 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = plan->run(c.inputs);
        ASSERT_FALSE(out.has_value());
        EXPECT_NE(out.error().find(c.error), std::string::npos) << out.error();
    }
}

// The fixed noise seed makes equal lengths give equal samples. A 180 Hz tone with its 360 Hz
// overtone, at 16000 samples a second, switches between amplitude 0.4 and 0.02 with the sign of a
// 3 Hz sine, so loud and quiet stretches last about 2667 samples, or 5 frames of 512.
std::vector<float> test_signal(std::size_t n) {
    std::vector<float> s(n);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float t = static_cast<float>(i) / 16000.0f;
        const float voiced = (std::sin(6.2831853f * 3.0f * t) > 0.0f ? 0.4f : 0.02f) *
                             (std::sin(6.2831853f * 180.0f * t) + 0.5f * std::sin(6.2831853f * 360.0f * t));
        // Dropping the low 8 bits leaves 24, which a float holds exactly. Dividing by 2^24 gives
        // [0, 1), so the noise stays within 0.01 of zero.
        s[i] = voiced + (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.02f;
    }
    return s;
}

// Loads the model once for the suite and shares it through a static pointer, so the tests reuse
// one Plan, in turn and from two threads at once.
class VoiceModelRuns : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto model = load_vad_model();
        ASSERT_TRUE(model.has_value()) << model.error();
        s_model = new onnx::Plan(std::move(*model));
    }
    static void TearDownTestSuite() {
        delete s_model;
        s_model = nullptr;
    }
    // Integer division drops a trailing partial frame: 512 * 101 + 7 samples give 101 rows.
    // build_vad_rows has to supply 576 values for each row, or the plan refuses the input. Both
    // 128-value inputs are zero in every run, so none continues from an earlier one.
    static Result<std::vector<float>> run(std::span<const float> samples, onnx::RunOptions options) {
        const auto rows = static_cast<std::int64_t>(samples.size() / VAD_FRAME_SAMPLES);
        const auto input = build_vad_rows(samples);
        const std::vector<float> zeros(128, 0.0f);
        auto out = s_model->run(std::vector<onnx::TensorView>{{{rows, 576}, input}, {{1, 1, 128}, zeros}, {{1, 1, 128}, zeros}},
                                options);
        if (!out) return fail(out.error());
        return (*out)[0].f32;
    }
    static onnx::Plan* s_model;
};
onnx::Plan* VoiceModelRuns::s_model = nullptr;

TEST_F(VoiceModelRuns, EverythingBeforeTheRecurrenceRunsInRowBlocks) {
    // 18 operators before the recurrent layer and its input projection.
    EXPECT_EQ(s_model->row_block_node_count(), 19u);
}

TEST_F(VoiceModelRuns, ThreadCountDoesNotChangeAnyBit) {
    const auto samples = test_signal(512 * 101 + 7);
    auto one = run(samples, {.threads = 1});
    ASSERT_TRUE(one.has_value()) << one.error();
    ASSERT_EQ(one->size(), 101u);
    // block_rows keeps its default throughout, so only the thread count varies and the comparison
    // can demand equality instead of a tolerance.
    for (unsigned threads : {2u, 3u, 8u}) {
        auto many = run(samples, {.threads = threads});
        ASSERT_TRUE(many.has_value()) << many.error();
        EXPECT_EQ(*many, *one) << threads << " threads";
    }
}

TEST_F(VoiceModelRuns, BlockSizeOnlyMovesRounding) {
    const auto samples = test_signal(512 * 70);
    auto reference = run(samples, {.block_rows = 32});
    ASSERT_TRUE(reference.has_value()) << reference.error();
    // For 70 rows these sizes cover single rows, an even split (7), one row left over (69), an
    // exact fit (70) and a block larger than the input (1000).
    for (std::int64_t block : {1, 7, 69, 70, 1000}) {
        auto other = run(samples, {.block_rows = block});
        ASSERT_TRUE(other.has_value()) << other.error();
        ASSERT_EQ(other->size(), reference->size());
        for (std::size_t i = 0; i < other->size(); ++i) EXPECT_NEAR((*other)[i], (*reference)[i], 1e-6f) << block;
    }
}

TEST_F(VoiceModelRuns, ConcurrentRunsMatchALoneRun) {
    const auto a = test_signal(512 * 90);
    // The second signal differs in length, sign and scale, 45 rows against 90, so data mixed up
    // between the two runs would show.
    auto b = test_signal(512 * 45 + 300);
    for (auto& v : b) v *= -0.5f;
    auto alone_a = run(a, {});
    auto alone_b = run(b, {});
    ASSERT_TRUE(alone_a.has_value() && alone_b.has_value());
    Result<std::vector<float>> together_a, together_b;
    std::thread first([&] { together_a = run(a, {}); });
    std::thread second([&] { together_b = run(b, {}); });
    // Both joins come before any assertion: returning early with a joinable std::thread would
    // terminate the program, and the results may be read only once their writers are done.
    first.join();
    second.join();
    ASSERT_TRUE(together_a.has_value() && together_b.has_value());
    EXPECT_EQ(*together_a, *alone_a);
    EXPECT_EQ(*together_b, *alone_b);
}

TEST_F(VoiceModelRuns, RunsOnTheCallingThreadWhenNoThreadStarts) {
    const auto samples = test_signal(512 * 64);
    auto expected = run(samples, {.threads = 4});
    ASSERT_TRUE(expected.has_value());
    // Four threads are the calling one plus three started, so three failed spawns leave the caller
    // to do all the work.
    fail_next_thread_spawns_for_test(3);
    auto alone = run(samples, {.threads = 4});
    // Reset before the assertions, which may return early and would leave the failures to a later
    // test.
    fail_next_thread_spawns_for_test(0);
    ASSERT_TRUE(alone.has_value()) << alone.error();
    EXPECT_EQ(*alone, *expected);
}

}  // namespace
}  // namespace qf
