// Every operator of the model runner on a tiny hand-made graph with a known result.

#include "onnx/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/onnx_graphs.hpp"

namespace qf {
namespace {

using onnx::Shape;
using onnx::Tensor;
using onnx::TensorView;
using test::Attr;
using test::f32_tensor;
using test::GraphBuilder;
using test::i64_tensor;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// Slice uses these as open ends: the largest value means up to the end of an axis, the smallest
// means back past its beginning.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

// Runs the graph and hands back its first output. A function with a return value cannot use
// ASSERT, so a failed run is recorded with EXPECT and an empty tensor returned, which lets the
// caller's comparison go on without touching a missing result.
Tensor run_one(const GraphBuilder& graph, const std::vector<TensorView>& inputs) {
    auto out = test::run_graph(graph.bytes(), inputs);
    EXPECT_TRUE(out.has_value()) << out.error();
    if (!out || out->empty()) return {};
    return std::move((*out)[0]);
}

// Compares shape and float values. With the default tolerance of 0 the values must be equal,
// though 0 and -0 still count as the same.
void expect_values(const Tensor& t, const Shape& shape, const std::vector<float>& values, float tolerance = 0.0f) {
    EXPECT_EQ(t.shape, shape);
    // Stops here when the counts differ, because the loop indexes the tensor by the expected
    // length.
    ASSERT_EQ(t.f32.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // NaN is unequal to everything including itself, so EXPECT_NEAR would fail on a correct
        // result.
        if (std::isnan(values[i])) {
            EXPECT_TRUE(std::isnan(t.f32[i])) << "at " << i;
        } else {
            EXPECT_NEAR(t.f32[i], values[i], tolerance) << "at " << i;
        }
    }
}

// Every value tells its own position, so an element that lands in the wrong place shows up as a
// wrong number.
std::vector<float> iota(std::size_t n, float from = 0.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
    return v;
}

TEST(OnnxPad, ReflectAndConstantForms) {
    const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8};  // [2, 4]
    struct Case {
        const char* name;
        std::int64_t opset;
        std::vector<std::string> inputs;
        std::string mode;
        std::vector<Attr> extra;
        // Holds the padding before each axis first, then the padding after each axis: {0, 2, 0, 1}
        // on [2, 4] leaves the rows alone and puts two values before and one after each row.
        Tensor pads;
        std::optional<Tensor> axes;
        Shape shape;
        std::vector<float> expected;
    };
    // Reflection mirrors around the edge value without repeating it, so two before and one after
    // turn 1 2 3 4 into 3 2 1 2 3 4 3. With both axes padded, the new first row is a copy of the
    // second row, itself padded by one. Where axes are given, the pads cover only those: {1, 2} on
    // axis -1 means one before and two after in the last axis.
    const std::vector<Case> cases = {
        {"reflect, opset 18", 18, {"x", "pads"}, "reflect", {}, i64_tensor({0, 2, 0, 1}), std::nullopt, {2, 7},
         {3, 2, 1, 2, 3, 4, 3, 7, 6, 5, 6, 7, 8, 7}},
        {"reflect, opset 17", 17, {"x", "pads"}, "reflect", {}, i64_tensor({0, 3, 0, 3}), std::nullopt, {2, 10},
         {4, 3, 2, 1, 2, 3, 4, 3, 2, 1, 8, 7, 6, 5, 6, 7, 8, 7, 6, 5}},
        {"reflect on both axes", 18, {"x", "pads"}, "reflect", {}, i64_tensor({1, 1, 0, 0}), std::nullopt, {3, 5},
         {6, 5, 6, 7, 8, 2, 1, 2, 3, 4, 6, 5, 6, 7, 8}},
        {"constant value on chosen axes", 18, {"x", "pads", "fill", "axes"}, "constant", {}, i64_tensor({1, 2}),
         i64_tensor({-1}), {2, 7}, {9, 1, 2, 3, 4, 9, 9, 9, 5, 6, 7, 8, 9, 9}},
        {"constant by default", 18, {"x", "pads"}, "", {}, i64_tensor({1, 0, 0, 0}), std::nullopt, {3, 4},
         {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphBuilder g(c.opset);
        g.input("x", {std::int64_t{2}, std::int64_t{4}}).output("y").constant("pads", c.pads);
        // The fill constant is in every graph, but the node reads it only in the case that lists
        // it among its inputs.
        g.constant("fill", f32_tensor({}, {9.0f}));
        if (c.axes) g.constant("axes", *c.axes);
        std::vector<Attr> attrs;
        // An empty mode leaves the attribute out altogether, which tests the operator's default:
        // constant padding with zeros.
        if (!c.mode.empty()) attrs.push_back({"mode", c.mode});
        g.node("Pad", c.inputs, {"y"}, attrs);
        expect_values(run_one(g, {{{2, 4}, x}}), c.shape, c.expected);
    }
}

TEST(OnnxPad, ReflectNeedsMoreValuesThanThePad) {
    GraphBuilder g;
    // The length is declared by name only, so the check has to use the length of the actual input.
    // A pad of 3 needs three values besides the edge: 1 2 3 is one short, while 1 2 3 4 can supply
    // 4 3 2.
    g.input("x", {std::int64_t{1}, std::string("n")}).output("y").constant("pads", i64_tensor({0, 3, 0, 0}));
    g.node("Pad", {"x", "pads"}, {"y"}, {{"mode", std::string("reflect")}});
    const std::vector<float> three = {1, 2, 3}, four = {1, 2, 3, 4};
    auto out = test::run_graph(g.bytes(), {{{1, 3}, three}});
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().find("reflect padding of 3"), std::string::npos) << out.error();
    EXPECT_TRUE(test::run_graph(g.bytes(), {{{1, 4}, four}}).has_value());
}

TEST(OnnxViews, UnsqueezeSqueezeReshapeIdentity) {
    const std::vector<float> x = iota(6);
    struct Case {
        const char* name;
        std::string op;
        std::optional<Tensor> arg;
        Shape in_shape, out_shape;
    };
    // Negative axes of Unsqueeze count in the output's rank: {-1, 0} on [2, 3] has rank 4 as its
    // result, so the new axes are 3 and 0. In Reshape a 0 copies the input's dimension at that
    // place and -1 takes what is left, so {0, -1} on [2, 3, 1] gives 2 and 6 / 2 = 3.
    const std::vector<Case> cases = {
        {"unsqueeze middle", "Unsqueeze", i64_tensor({1}), {2, 3}, {2, 1, 3}},
        {"unsqueeze negative axes", "Unsqueeze", i64_tensor({-1, 0}), {2, 3}, {1, 2, 3, 1}},
        {"squeeze given axis", "Squeeze", i64_tensor({-2}), {2, 1, 3}, {2, 3}},
        {"squeeze every 1", "Squeeze", std::nullopt, {1, 2, 1, 3, 1}, {2, 3}},
        {"reshape with -1", "Reshape", i64_tensor({3, -1}), {2, 3}, {3, 2}},
        {"reshape copying a dimension", "Reshape", i64_tensor({0, -1}), {2, 3, 1}, {2, 3}},
        {"reshape to one axis", "Reshape", i64_tensor({-1}), {2, 3}, {6}},
        {"identity", "Identity", std::nullopt, {3, 2}, {3, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<test::DeclaredDim> dims(c.in_shape.begin(), c.in_shape.end());
        GraphBuilder g;
        g.input("x", dims).output("y");
        std::vector<std::string> inputs = {"x"};
        if (c.arg) {
            g.constant("arg", *c.arg);
            inputs.push_back("arg");
        }
        g.node(c.op, inputs, {"y"});
        // The values are expected in their input order in every case, because these operators
        // change the shape and never the data.
        expect_values(run_one(g, {{c.in_shape, x}}), c.out_shape, x);
    }
}

TEST(OnnxViews, ShapesThatDoNotFitAreLoadErrors) {
    struct Case {
        const char* name;
        std::string op;
        Tensor arg;
        const char* error;
    };
    // Input shape and argument are both fixed in the file, so the mismatch is found while loading,
    // before any run. Unsqueeze of [2, 3] by one axis has rank 3, which puts axis 5 outside. The
    // printed 1099511627776 is 2^40.
    const std::vector<Case> cases = {
        {"squeeze an axis longer than 1", "Squeeze", i64_tensor({0}), "cannot squeeze"},
        {"reshape to another count", "Reshape", i64_tensor({4}), "cannot reshape"},
        {"two -1", "Reshape", i64_tensor({-1, -1}), "-1 more than once"},
        // 251587083 * 161087163 * 5462 is 12 * 2^64 + 6: wrapped around, the count of [2, 3].
        {"reshape whose count wraps to the input's", "Reshape", i64_tensor({251587083, 161087163, 5462}),
         "cannot reshape"},
        {"reshape to a dimension no tensor has", "Reshape", i64_tensor({std::int64_t{1} << 40, -1}),
         "the shape holds 1099511627776"},
        {"unsqueeze outside", "Unsqueeze", i64_tensor({5}), "outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphBuilder g;
        g.input("x", {std::int64_t{2}, std::int64_t{3}}).output("y").constant("arg", c.arg);
        g.node(c.op, {"x", "arg"}, {"y"});
        auto plan = onnx::load_model(g.bytes(), {});
        ASSERT_FALSE(plan.has_value());
        EXPECT_NE(plan.error().find(c.error), std::string::npos) << plan.error();
    }
}

// Direct convolution by definition, independent of the runner's window-and-multiply path.
std::vector<float> naive_conv(const std::vector<float>& x, Shape xs, const std::vector<float>& w, Shape ws,
                              const std::vector<float>& b, std::int64_t stride, std::int64_t dilation,
                              std::int64_t pad_begin, std::int64_t pad_end, std::int64_t& out_len) {
    const std::int64_t n = xs[0], c = xs[1], len = xs[2], m = ws[0], k = ws[2];
    // Counts the window positions that fit: length 5 with one pad on each side, kernel 3, dilation
    // 1 and stride 2 gives (5 + 2 - 2 - 1) / 2 + 1 = 3.
    out_len = (len + pad_begin + pad_end - dilation * (k - 1) - 1) / stride + 1;
    std::vector<float> y;
    for (std::int64_t bi = 0; bi < n; ++bi) {
        for (std::int64_t mi = 0; mi < m; ++mi) {
            for (std::int64_t t = 0; t < out_len; ++t) {
                // Sums in double, so that rounding in this reference stays well below the
                // tolerance of the comparison. The bias is one value per output channel, and an
                // empty vector means none.
                double sum = b.empty() ? 0.0 : b[static_cast<std::size_t>(mi)];
                for (std::int64_t ci = 0; ci < c; ++ci) {
                    for (std::int64_t ki = 0; ki < k; ++ki) {
                        // Position in the unpadded input: the window start plus the dilated tap,
                        // moved back by the leading pad. With stride 2 and a pad of 1, window 0
                        // starts at -1 and window 1 at 1.
                        const std::int64_t pos = t * stride + ki * dilation - pad_begin;
                        // Positions in the padding hold zero and add nothing, so they are skipped
                        // instead of being read out of bounds.
                        if (pos < 0 || pos >= len) continue;
                        sum += static_cast<double>(x[static_cast<std::size_t>((bi * c + ci) * len + pos)]) *
                               w[static_cast<std::size_t>((mi * c + ci) * k + ki)];
                    }
                }
                y.push_back(static_cast<float>(sum));
            }
        }
    }
    return y;
}

TEST(OnnxConv, HandWorkedCase) {
    // Padded input 0 1 2 3 4 5 0; windows at 0, 2 and 4.
    GraphBuilder g;
    g.input("x", {std::int64_t{1}, std::int64_t{1}, std::int64_t{5}}).output("y");
    // The first kernel subtracts the third value of a window from its first: 0 - 2, 2 - 4 and 4 -
    // 0, plus the bias 10, give 8, 8 and 14. The second adds up the window: 3, 9 and 9, plus 20,
    // give 23, 29 and 29.
    g.constant("w", f32_tensor({2, 1, 3}, {1, 0, -1, 1, 1, 1})).constant("b", f32_tensor({2}, {10, 20}));
    g.node("Conv", {"x", "w", "b"}, {"y"},
           {{"kernel_shape", std::vector<std::int64_t>{3}}, {"strides", std::vector<std::int64_t>{2}},
            {"pads", std::vector<std::int64_t>{1, 1}}});
    const std::vector<float> x = {1, 2, 3, 4, 5};
    expect_values(run_one(g, {{{1, 1, 5}, x}}), {1, 2, 3}, {8, 8, 14, 23, 29, 29});
}

TEST(OnnxConv, MatchesDirectConvolution) {
    struct Case {
        std::int64_t batch, in_ch, length, out_ch, kernel, stride, dilation, pad_begin, pad_end;
        bool bias;
    };
    // The dilated case shows how uneven padding enters the length: (8 + 2 + 0 - 3 * 1 - 1) / 1 + 1
    // = 7 outputs.
    const std::vector<Case> cases = {
        {3, 2, 7, 4, 3, 1, 1, 1, 1, true},   // several channels and rows
        {2, 3, 9, 2, 3, 2, 1, 1, 1, true},   // stride 2
        {1, 1, 20, 5, 4, 3, 1, 0, 0, false},  // strided windows without padding, like a filter bank
        {2, 2, 8, 3, 2, 1, 3, 2, 0, true},   // dilation and uneven padding
        {4, 5, 1, 3, 3, 1, 1, 1, 1, true},   // a length of 1: only the middle tap sees data
        {1, 4, 6, 1, 1, 1, 1, 0, 0, true},   // kernel 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "batch " << c.batch << " channels " << c.in_ch << "->" << c.out_ch
                                        << " kernel " << c.kernel << " stride " << c.stride);
        std::vector<float> x(static_cast<std::size_t>(c.batch * c.in_ch * c.length));
        std::vector<float> w(static_cast<std::size_t>(c.out_ch * c.in_ch * c.kernel));
        std::vector<float> b(c.bias ? static_cast<std::size_t>(c.out_ch) : 0);
        // Sine and cosine with different steps give irregular values of both signs, so mixed-up
        // channels, taps or rows change the sums.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7f * static_cast<float>(i)) * 2.0f;
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(1.3f * static_cast<float>(i));
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.5f * static_cast<float>(i) - 1.0f;
        std::int64_t out_len = 0;
        const auto expected = naive_conv(x, {c.batch, c.in_ch, c.length}, w, {c.out_ch, c.in_ch, c.kernel}, b,
                                         c.stride, c.dilation, c.pad_begin, c.pad_end, out_len);
        GraphBuilder g;
        // The batch is declared by name, so the number of rows becomes known only from the input
        // of the run.
        g.input("x", {std::string("n"), c.in_ch, c.length}).output("y");
        g.constant("w", f32_tensor({c.out_ch, c.in_ch, c.kernel}, w));
        std::vector<std::string> inputs = {"x", "w"};
        if (c.bias) {
            g.constant("b", f32_tensor({c.out_ch}, b));
            inputs.push_back("b");
        }
        // No kernel_shape is given here, unlike in the hand-worked case, so the kernel length has
        // to come from the shape of w.
        g.node("Conv", inputs, {"y"},
               {{"strides", std::vector<std::int64_t>{c.stride}},
                {"dilations", std::vector<std::int64_t>{c.dilation}},
                {"pads", std::vector<std::int64_t>{c.pad_begin, c.pad_end}}});
        // The tolerance covers the difference between the runner's float arithmetic and the double
        // sums of the reference.
        expect_values(run_one(g, {{{c.batch, c.in_ch, c.length}, x}}), {c.batch, c.out_ch, out_len}, expected, 1e-5f);
    }
}

TEST(OnnxConv, UnsupportedFormsAreLoadErrors) {
    struct Case {
        const char* name;
        std::vector<Attr> attrs;
        Shape x_shape;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"groups", {{"group", std::int64_t{2}}}, {1, 2, 5}, "group 2"},
        {"two-dimensional", {}, {1, 2, 5, 5}, "one-dimensional"},
        {"same padding", {{"auto_pad", std::string("SAME_UPPER")}}, {1, 2, 5}, "auto_pad"},
        {"unknown attribute", {{"bogus", std::int64_t{1}}}, {1, 2, 5}, "'bogus'"},
        {"channels differ", {}, {1, 3, 5}, "3 channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphBuilder g;
        std::vector<test::DeclaredDim> dims(c.x_shape.begin(), c.x_shape.end());
        // The weights expect two input channels. Only the case with three channels conflicts with
        // that; the others fail through their attribute or the rank of x.
        g.input("x", dims).output("y").constant("w", f32_tensor({1, 2, 3}, {1, 2, 3, 4, 5, 6}));
        g.node("Conv", {"x", "w"}, {"y"}, c.attrs);
        auto plan = onnx::load_model(g.bytes(), {});
        ASSERT_FALSE(plan.has_value());
        EXPECT_NE(plan.error().find(c.error), std::string::npos) << plan.error();
    }
}

TEST(OnnxSlice, StartsEndsAxesAndSteps) {
    const std::vector<float> x = iota(12);  // [3, 4]
    struct Case {
        const char* name;
        std::vector<std::int64_t> starts, ends;
        std::optional<std::vector<std::int64_t>> axes, steps;
        Shape shape;
        std::vector<float> expected;
    };
    // Negative positions count from the end of the axis: on [3, 4], columns -3 to -1 are 1 and 2,
    // and rows 1 to the end are 1 and 2, which gives 5, 6, 9, 10. Starts and ends pair up with
    // axes by position, so {1, 2} with axes {1, 0} begins at column 1 and row 2. Stepping back by
    // two from the last column takes columns 3 and 1. An end before the start is no error but
    // gives an axis of length 0.
    const std::vector<Case> cases = {
        {"negative starts and ends", {1, -3}, {I64_MAX, -1}, std::vector<std::int64_t>{0, 1}, std::nullopt, {2, 2},
         {5, 6, 9, 10}},
        {"axes in another order", {1, 2}, {3, 3}, std::vector<std::int64_t>{1, 0}, std::nullopt, {1, 2}, {9, 10}},
        {"no axes input", {0, 3}, {1, 4}, std::nullopt, std::nullopt, {1, 1}, {3}},
        {"backwards by two", {-1}, {I64_MIN}, std::vector<std::int64_t>{1}, std::vector<std::int64_t>{-2}, {3, 2},
         {3, 1, 7, 5, 11, 9}},
        {"every third", {0}, {I64_MAX}, std::vector<std::int64_t>{-1}, std::vector<std::int64_t>{3}, {3, 2},
         {0, 3, 4, 7, 8, 11}},
        {"empty range", {2}, {1}, std::vector<std::int64_t>{0}, std::nullopt, {0, 4}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphBuilder g;
        g.input("x", {std::int64_t{3}, std::int64_t{4}}).output("y");
        g.constant("starts", i64_tensor(c.starts)).constant("ends", i64_tensor(c.ends));
        std::vector<std::string> inputs = {"x", "starts", "ends"};
        // Inputs are matched by position and steps comes after axes, so steps cannot be passed
        // alone. A case with only steps would get the axes 0, 1 and so on, which are also the
        // operator's default.
        if (c.axes || c.steps) {
            std::vector<std::int64_t> axes;
            for (std::size_t i = 0; i < c.starts.size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
            g.constant("axes", i64_tensor(c.axes.value_or(axes)));
            inputs.push_back("axes");
        }
        if (c.steps) {
            g.constant("steps", i64_tensor(*c.steps));
            inputs.push_back("steps");
        }
        g.node("Slice", inputs, {"y"});
        expect_values(run_one(g, {{{3, 4}, x}}), c.shape, c.expected);
    }
}

TEST(OnnxElementwise, BinaryOperatorsBroadcast) {
    struct Case {
        const char* name;
        std::string op;
        Shape a_shape;
        std::vector<float> a;
        Shape b_shape;
        std::vector<float> b;
        Shape shape;
        std::vector<float> expected;
    };
    // Shapes are lined up from the right, so [3] is added to each row of [2, 3], and [2, 1] with
    // [1, 3] stretches both ways to [2, 3]. An empty shape is a scalar. Powers of negative numbers
    // work for whole exponents, as in -8 cubed = -512, and give NaN for fractional ones.
    const std::vector<Case> cases = {
        {"add same shape", "Add", {2, 2}, {1, 2, 3, 4}, {2, 2}, {10, 20, 30, 40}, {2, 2}, {11, 22, 33, 44}},
        {"add a row", "Add", {2, 3}, {1, 2, 3, 4, 5, 6}, {3}, {10, 20, 30}, {2, 3}, {11, 22, 33, 14, 25, 36}},
        {"multiply column by row", "Mul", {2, 1}, {2, 3}, {1, 3}, {1, 10, 100}, {2, 3}, {2, 20, 200, 3, 30, 300}},
        {"multiply by a scalar on the left", "Mul", {}, {-2}, {3}, {1, 2, 3}, {3}, {-2, -4, -6}},
        {"square", "Pow", {4}, {-3, 0.5f, 2, -0.0f}, {}, {2}, {4}, {9, 0.25f, 4, 0}},
        {"element exponents", "Pow", {3}, {4, 2, -8}, {3}, {0.5f, -1, 3}, {3}, {2, 0.5f, -512}},
        {"fractional power of a negative", "Pow", {1}, {-4}, {}, {0.5f}, {1}, {NaN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<test::DeclaredDim> da(c.a_shape.begin(), c.a_shape.end()), db(c.b_shape.begin(), c.b_shape.end());
        GraphBuilder g;
        g.input("a", da).input("b", db).output("y").node(c.op, {"a", "b"}, {"y"});
        expect_values(run_one(g, {{c.a_shape, c.a}, {c.b_shape, c.b}}), c.shape, c.expected, 1e-6f);
    }
}

TEST(OnnxElementwise, ShapesThatCannotBroadcastFail) {
    GraphBuilder g;
    // Lined up from the right, 3 meets 2. The lengths differ and neither is 1, so nothing can be
    // stretched, and as both shapes are fixed the load already fails.
    g.input("a", {std::int64_t{2}, std::int64_t{3}}).input("b", {std::int64_t{2}}).output("y").node("Add", {"a", "b"}, {"y"});
    auto plan = onnx::load_model(g.bytes(), {});
    ASSERT_FALSE(plan.has_value());
    EXPECT_NE(plan.error().find("cannot broadcast"), std::string::npos) << plan.error();
}

TEST(OnnxElementwise, UnaryOperators) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string op;
        std::vector<float> x, expected;
        float tolerance;
    };
    // Relu has to pass NaN on, which a plain maximum with 0 may swallow. For Sigmoid at -100,
    // exp(100) is too large for a float, yet the result must still come out as 0 and not as NaN.
    // The tolerance there is too wide to tell 9.4e-14 from 0.
    const std::vector<Case> cases = {
        {"Relu", {-1.5f, -0.0f, 0.0f, 2.5f, NaN, -inf}, {0, 0, 0, 2.5f, NaN, 0}, 0.0f},
        {"Sqrt", {4, 0, 2.25f, 1e-8f, -1}, {2, 0, 1.5f, 1e-4f, NaN}, 1e-7f},
        {"Sigmoid", {0, 1, -1, 4, 30, -30, -100}, {0.5f, 0.7310586f, 0.2689414f, 0.98201379f, 1, 9.357623e-14f, 0}, 1e-6f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const auto n = static_cast<std::int64_t>(c.x.size());
        GraphBuilder g;
        g.input("x", {n}).output("y").node(c.op, {"x"}, {"y"});
        expect_values(run_one(g, {{{n}, c.x}}), {n}, c.expected, c.tolerance);
    }
}

TEST(OnnxTranspose, PermutesAxes) {
    const std::vector<float> x = iota(24);  // [2, 3, 4]: value = 12 i + 4 j + k
    struct Case {
        std::optional<std::vector<std::int64_t>> perm;
        Shape shape;
    };
    for (const auto& c : std::vector<Case>{{std::vector<std::int64_t>{2, 0, 1}, {4, 2, 3}},
                                           {std::vector<std::int64_t>{0, 2, 1}, {2, 4, 3}},
                                           {std::nullopt, {4, 3, 2}}}) {
        GraphBuilder g;
        g.input("x", {std::int64_t{2}, std::int64_t{3}, std::int64_t{4}}).output("y");
        std::vector<Attr> attrs;
        // Leaving perm out tests the default, which reverses the axes.
        if (c.perm) attrs.push_back({"perm", *c.perm});
        g.node("Transpose", {"x"}, {"y"}, attrs);
        const Tensor y = run_one(g, {{{2, 3, 4}, x}});
        // The shape has to match before the loops run, since they take their bounds from the
        // expected shape and walk the output in storage order.
        ASSERT_EQ(y.shape, c.shape);
        const std::vector<std::int64_t> perm = c.perm.value_or(std::vector<std::int64_t>{2, 1, 0});
        std::size_t at = 0;
        for (std::int64_t a = 0; a < c.shape[0]; ++a) {
            for (std::int64_t b = 0; b < c.shape[1]; ++b) {
                for (std::int64_t d = 0; d < c.shape[2]; ++d) {
                    std::int64_t index[3];
                    // Output axis n runs along input axis perm[n]. With perm {2, 0, 1}, output
                    // position [1, 0, 2] is input position [0, 2, 1], whose value is 4 * 2 + 1 =
                    // 9.
                    index[perm[0]] = a;
                    index[perm[1]] = b;
                    index[perm[2]] = d;
                    EXPECT_EQ(y.f32[at++], static_cast<float>(12 * index[0] + 4 * index[1] + index[2]));
                }
            }
        }
    }
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// One hidden unit, one feature: every gate has its own weights, so a wrong gate order shows.
struct TinyLstm {
    float w[4] = {0.5f, -0.8f, 1.2f, 0.9f};   // i, o, f, c
    float r[4] = {-0.3f, 0.7f, 0.2f, -1.1f};
    // Each gate has two biases, one for the input and one for the recurrent part, and both are
    // simply added to its sum.
    float wb[4] = {0.1f, 0.2f, -0.3f, 0.05f};
    float rb[4] = {-0.02f, 0.1f, 0.4f, -0.2f};

    // Y for one sequence, from the operator's definition.
    std::vector<float> expected(const std::vector<float>& xs, float h, float c, float* h_out, float* c_out) const {
        std::vector<float> ys;
        for (float x : xs) {
            float g[4];
            // All four sums use the h of the step before, so they are worked out before c and h
            // are overwritten.
            for (int k = 0; k < 4; ++k) g[k] = x * w[k] + h * r[k] + wb[k] + rb[k];
            const float i = sigmoid(g[0]), o = sigmoid(g[1]), f = sigmoid(g[2]), cc = std::tanh(g[3]);
            // The new cell state keeps f of the old one and takes in i of the candidate. It has to
            // be set before h, which is read from the new c.
            c = f * c + i * cc;
            h = o * std::tanh(c);
            ys.push_back(h);
        }
        *h_out = h;
        *c_out = c;
        return ys;
    }

    // Builds the operator as a one-node graph. The dimensions of x come from the caller so that
    // the sequence length can be a number or a name, while h0 and c0 have a fixed batch.
    GraphBuilder graph(std::vector<test::DeclaredDim> x_dims, std::int64_t batch) const {
        GraphBuilder g;
        g.input("x", std::move(x_dims)).input("h0", {std::int64_t{1}, batch, std::int64_t{1}});
        g.input("c0", {std::int64_t{1}, batch, std::int64_t{1}}).output("y").output("yh").output("yc");
        g.constant("W", f32_tensor({1, 4, 1}, {w[0], w[1], w[2], w[3]}));
        g.constant("R", f32_tensor({1, 4, 1}, {r[0], r[1], r[2], r[3]}));
        // B holds the four input biases followed by the four recurrent ones, with the gates in the
        // same order as in W and R.
        g.constant("B", f32_tensor({1, 8}, {wb[0], wb[1], wb[2], wb[3], rb[0], rb[1], rb[2], rb[3]}));
        // The empty name skips the optional sequence lengths, which keeps h0 and c0 in the sixth
        // and seventh places where the operator looks for them.
        g.node("LSTM", {"x", "W", "R", "B", "", "h0", "c0"}, {"y", "yh", "yc"}, {{"hidden_size", std::int64_t{1}}});
        return g;
    }
};

TEST(OnnxLstm, FollowsTheGateEquations) {
    TinyLstm lstm;
    const std::vector<float> xs = {0.3f, -1.0f, 2.0f, 0.7f};
    float h = 0, c = 0;
    const auto expected = lstm.expected(xs, 0.25f, -0.5f, &h, &c);
    const std::vector<float> h0 = {0.25f}, c0 = {-0.5f};
    // The same sequence must give the same result whether its length is fixed in the file or known
    // only at run time. Four steps with block_rows set to 3 do not divide evenly, so a short last
    // block is part of the test.
    for (const auto& dims : {std::vector<test::DeclaredDim>{std::int64_t{4}, std::int64_t{1}, std::int64_t{1}},
                             std::vector<test::DeclaredDim>{std::string("rows"), std::int64_t{1}, std::int64_t{1}}}) {
        SCOPED_TRACE(dims[0].index() == 0 ? "fixed sequence" : "symbolic sequence (projection in row blocks)");
        auto out = test::run_graph(lstm.graph(dims, 1).bytes(), {{{4, 1, 1}, xs}, {{1, 1, 1}, h0}, {{1, 1, 1}, c0}},
                                   {.threads = 2, .block_rows = 3});
        ASSERT_TRUE(out.has_value()) << out.error();
        // Y holds every step with axes for steps, directions, batch and hidden units. The other
        // two outputs hold only the state after the last step.
        expect_values((*out)[0], {4, 1, 1, 1}, expected, 1e-6f);
        expect_values((*out)[1], {1, 1, 1}, {h}, 1e-6f);
        expect_values((*out)[2], {1, 1, 1}, {c}, 1e-6f);
    }
}

TEST(OnnxLstm, BatchRowsAreIndependentSequences) {
    TinyLstm lstm;
    const std::vector<float> xs = {0.3f, -1.0f, -0.4f, 2.0f, 0.7f, 0.1f};  // [3, 2, 1]: sequences 0.3, -0.4, 0.7 and -1, 2, 0.1
    const std::vector<float> h0 = {0.1f, -0.2f}, c0 = {0.0f, 0.6f};
    auto out = test::run_graph(lstm.graph({std::int64_t{3}, std::int64_t{2}, std::int64_t{1}}, 2).bytes(),
                               {{{3, 2, 1}, xs}, {{1, 2, 1}, h0}, {{1, 2, 1}, c0}});
    ASSERT_TRUE(out.has_value()) << out.error();
    float h_a = 0, c_a = 0, h_b = 0, c_b = 0;
    // Each sequence is worked out on its own from its own start values, so any state leaking from
    // one batch row into the other would show.
    const auto ya = lstm.expected({0.3f, -0.4f, 0.7f}, 0.1f, 0.0f, &h_a, &c_a);
    const auto yb = lstm.expected({-1.0f, 2.0f, 0.1f}, -0.2f, 0.6f, &h_b, &c_b);
    // Y is ordered by step first, so the two sequences alternate in it.
    expect_values((*out)[0], {3, 1, 2, 1}, {ya[0], yb[0], ya[1], yb[1], ya[2], yb[2]}, 1e-6f);
    expect_values((*out)[1], {1, 2, 1}, {h_a, h_b}, 1e-6f);
    expect_values((*out)[2], {1, 2, 1}, {c_a, c_b}, 1e-6f);
}

TEST(OnnxLstm, UnsupportedFormsAreLoadErrors) {
    struct Case {
        const char* name;
        std::vector<Attr> attrs;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"reverse", {{"direction", std::string("reverse")}}, "direction reverse"},
        {"other activations", {{"activations", std::vector<std::string>{"Relu", "Tanh", "Tanh"}}}, "activations"},
        {"clip", {{"clip", 3.0f}}, "clip"},
        {"batch-first layout", {{"layout", std::int64_t{1}}}, "layout 1"},
        {"hidden size differs from W", {}, "W must be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Attr> attrs = c.attrs;
        // Only the last case has no attributes of its own. It asks for a hidden size of 2 while W
        // is made for 1; the others get the fitting 1, so that nothing but their attribute is
        // wrong.
        attrs.push_back({"hidden_size", std::int64_t{c.attrs.empty() ? 2 : 1}});
        GraphBuilder g;
        g.input("x", {std::int64_t{2}, std::int64_t{1}, std::int64_t{1}}).output("y");
        g.constant("W", f32_tensor({1, 4, 1}, {1, 2, 3, 4})).constant("R", f32_tensor({1, 4, 1}, {1, 2, 3, 4}));
        g.node("LSTM", {"x", "W", "R"}, {"y"}, attrs);
        auto plan = onnx::load_model(g.bytes(), {});
        ASSERT_FALSE(plan.has_value());
        EXPECT_NE(plan.error().find(c.error), std::string::npos) << plan.error();
    }
}

TEST(OnnxConstant, ValueFormsAndIntegerOutputs) {
    struct Case {
        const char* name;
        Attr value;
        onnx::ElementType type;
        Shape shape;
        std::vector<float> f32;
        std::vector<std::int64_t> i64;
    };
    // The single-value forms give a scalar with an empty shape, the list forms a tensor with one
    // axis. Floats and integers are kept in separate vectors, and the one not in use is expected
    // to be empty.
    const std::vector<Case> cases = {
        {"tensor", {"value", f32_tensor({2}, {1.5f, -2})}, onnx::ElementType::f32, {2}, {1.5f, -2}, {}},
        {"float", {"value_float", 0.25f}, onnx::ElementType::f32, {}, {0.25f}, {}},
        {"floats", {"value_floats", std::vector<float>{1, 2, 3}}, onnx::ElementType::f32, {3}, {1, 2, 3}, {}},
        {"int", {"value_int", std::int64_t{-7}}, onnx::ElementType::i64, {}, {}, {-7}},
        {"ints", {"value_ints", std::vector<std::int64_t>{4, 5}}, onnx::ElementType::i64, {2}, {}, {4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphBuilder g;
        // The graph has no inputs at all, so everything it returns comes from the constant, passed
        // on by Identity with its element type intact.
        g.output("y").node("Constant", {}, {"k"}, {c.value}).node("Identity", {"k"}, {"y"});
        auto out = test::run_graph(g.bytes(), {});
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ((*out)[0].type, c.type);
        EXPECT_EQ((*out)[0].shape, c.shape);
        EXPECT_EQ((*out)[0].f32, c.f32);
        EXPECT_EQ((*out)[0].i64, c.i64);
    }
}

}  // namespace
}  // namespace qf
