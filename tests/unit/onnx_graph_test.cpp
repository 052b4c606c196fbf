// Reading model files: what the runner refuses, and damaged files that must fail cleanly.

#include "onnx/graph.hpp"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <functional>
#include <random>

#include "dictation/vad.hpp"
#include "onnx/plan.hpp"
#include "support/onnx_graphs.hpp"

namespace qf {
namespace {

using test::f32_tensor;
using test::GraphBuilder;

// Loads the bytes without input facts and expects an error that contains the given part. A failed
// ASSERT leaves only this helper, so the calling test carries on with its next check.
void expect_load_error(const std::string& bytes, const std::string& part) {
    auto plan = onnx::load_model(bytes, {});
    ASSERT_FALSE(plan.has_value()) << "expected an error containing: " << part;
    EXPECT_NE(plan.error().find(part), std::string::npos) << plan.error();
}

TEST(OnnxModelFile, UnknownOperatorsAreLoadErrors) {
    GraphBuilder softmax;
    softmax.input("x", {std::int64_t{4}}).output("y").node("Softmax", {"x"}, {"y"});
    expect_load_error(softmax.bytes(), "unsupported operator Softmax");

    GraphBuilder foreign;
    foreign.input("x", {std::int64_t{4}}).output("y").node_in_domain("com.example", "Relu", {"x"}, {"y"});
    expect_load_error(foreign.bytes(), "unsupported operator com.example.Relu");

    // An unknown operator is refused even where nothing reads its output.
    GraphBuilder unused;
    // The graph's output is its own input x, which leaves z without a reader.
    unused.input("x", {std::int64_t{4}}).output("x").node("Softmax", {"x"}, {"z"});
    expect_load_error(unused.bytes(), "unsupported operator Softmax");
}

TEST(OnnxModelFile, SubgraphsAreRefused) {
    ::onnx::ModelProto model;
    // A model without an operator set is refused for that alone, so one is declared here to let
    // loading get as far as the node.
    model.add_opset_import()->set_version(18);
    auto* graph = model.mutable_graph();
    auto* in = graph->add_input();
    in->set_name("flag");
    in->mutable_type()->mutable_tensor_type()->set_elem_type(::onnx::TensorProto::FLOAT);
    graph->add_output()->set_name("y");
    auto* node = graph->add_node();
    node->set_op_type("If");
    node->add_input("flag");
    node->add_output("y");
    auto* branch = node->add_attribute();
    branch->set_name("then_branch");
    branch->set_type(::onnx::AttributeProto::GRAPH);
    branch->mutable_g()->set_name("then");
    expect_load_error(model.SerializeAsString(), "subgraph");
}

TEST(OnnxModelFile, TensorsThatDoNotMatchTheirShape) {
    struct Case {
        const char* name;
        // Edits the only initializer of an otherwise valid graph, the constant k with shape [3]
        // and the values 1, 2, 3.
        std::function<void(::onnx::TensorProto&)> damage;
        const char* error;
    };
    // The message for double values shows 11 because that is the number of DOUBLE in ONNX's list
    // of element types.
    const std::vector<Case> cases = {
        {"too few values", [](auto& t) { t.mutable_float_data()->RemoveLast(); }, "wrong number of values"},
        {"raw bytes one short",
         [](auto& t) {
             // Three floats need 12 bytes and 11 are given. The float list is emptied first so
             // that the raw bytes are the only source of values.
             t.clear_float_data();
             t.set_raw_data(std::string(11, '\0'));
         },
         "wrong number of values"},
        {"kept in another file",
         [](auto& t) { t.set_data_location(::onnx::TensorProto::EXTERNAL); }, "outside the model file"},
        {"double values", [](auto& t) { t.set_data_type(::onnx::TensorProto::DOUBLE); }, "element type 11"},
        {"negative dimension", [](auto& t) { t.set_dims(0, -3); }, "negative dimension"},
        {"absurd dimensions",
         [](auto& t) {
             // The two dimensions multiply to 2^80, which wraps to 0 in 64 bits. A count taken
             // without an overflow check would look like an empty tensor.
             t.set_dims(0, std::int64_t{1} << 40);
             t.add_dims(std::int64_t{1} << 40);
         },
         "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphBuilder g;
        g.input("x", {std::int64_t{3}}).output("y").constant("k", f32_tensor({3}, {1, 2, 3})).node("Add", {"x", "k"}, {"y"});
        ::onnx::ModelProto model;
        // The graph is parsed back into a message so that a single field can be changed before it
        // is written out again.
        ASSERT_TRUE(model.ParseFromString(g.bytes()));
        c.damage(*model.mutable_graph()->mutable_initializer(0));
        expect_load_error(model.SerializeAsString(), c.error);
    }
}

TEST(OnnxModelFile, BytesThatAreNotAModel) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // Zero bytes are a valid protobuf message with no fields set, so parsing succeeds and the
    // missing graph is what gets reported. The lone tag announces a field whose content never
    // follows, which makes the parsing itself fail.
    const std::vector<Case> cases = {
        {"empty", "", "holds no graph"},
        {"text", "this is not a model at all", "damaged or not an ONNX model"},
        {"a lone field tag", std::string("\x3a", 1), "damaged or not an ONNX model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_load_error(c.bytes, c.error);
    }
    // This graph only passes its input through, so the cleared operator set is the one thing left
    // to complain about.
    GraphBuilder g;
    g.input("x", {std::int64_t{1}}).output("x");
    ::onnx::ModelProto model;
    ASSERT_TRUE(model.ParseFromString(g.bytes()));
    model.clear_opset_import();
    expect_load_error(model.SerializeAsString(), "no standard operator set");
}

TEST(OnnxModelFile, EveryTruncationOfTheVoiceModelFails) {
    const std::string_view full = vad_model_bytes();
    ASSERT_GT(full.size(), 1000000u);
    // Cuts fall in the first bytes, in the middle and one or two bytes before the end.
    std::vector<std::size_t> lengths = {1, 2, 10, 100, 1000, full.size() / 2, full.size() - 2, full.size() - 1};
    // Adds 39 cuts spread over the file. The added i shifts them off the even fractions, and the
    // size check above keeps them inside: for 1,000,000 bytes the last cut would be at 975,000 +
    // 39.
    for (std::size_t i = 1; i < 40; ++i) lengths.push_back(full.size() * i / 40 + i);
    for (std::size_t n : lengths) {
        auto plan = load_vad_model_from(full.substr(0, n));
        EXPECT_FALSE(plan.has_value()) << "truncated to " << n << " bytes";
    }
}

TEST(OnnxModelFile, DamagedBytesFailOrRunButNeverCrash) {
    // Whatever a flipped byte does (a dimension, a type, a length, a name), loading and running
    // either work or report an error.
    const std::string full(vad_model_bytes());
    // The fixed seed makes a failing offset come up again on the next run.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> where(0, full.size() - 1);
    // Most of the file is weights; damage the structure around them as often as the weights.
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < 40; ++i) offsets.push_back(where(random));
    // These are offsets 0, 7, 14 and so on up to 273, all close to the start of the file.
    for (std::size_t i = 0; i < 40; ++i) offsets.push_back(i * 7 % 400);
    // Steps of 11 back from the last byte reach 429 bytes further in.
    for (std::size_t i = 0; i < 40; ++i) offsets.push_back(full.size() - 1 - i * 11 % 3000);
    const std::vector<float> samples(2048, 0.1f);
    int loaded = 0;
    for (std::size_t at : offsets) {
        std::string damaged = full;
        // Flips exactly one bit, chosen by the offset: at offset 10 it is bit 2, since 10 % 8 is
        // 2.
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << (at % 8)));
        auto plan = load_vad_model_from(damaged);
        // A refusal to load is a correct outcome, so only models that load go on to be run.
        if (!plan) continue;
        ++loaded;
        auto run = speech_probabilities(*plan, samples);
        if (run) {
            // 2048 samples make four probabilities. Damaged weights may change their values but
            // not how many there are.
            EXPECT_EQ(run->size(), 4u);
        }
    }
    EXPECT_GT(loaded, 0);  // flips inside the weights load, so the run path was exercised
}

TEST(OnnxModelFile, InputFactsReplaceTheDeclaration) {
    GraphBuilder g;
    g.input("x", {std::int64_t{2}, std::int64_t{3}}).output("y").node("Relu", {"x"}, {"y"});
    // Five rows contradict the declared two, so the run can only work if the fact has taken the
    // declaration's place.
    const std::vector<float> values(5 * 3, -1.0f);
    // Declared [2, 3]; the fact says [rows, 3].
    const std::vector<onnx::InputFact> facts = {{{onnx::Dim::named("rows"), onnx::Dim::fixed(3)}}};
    auto plan = onnx::load_model(g.bytes(), facts);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    auto out = plan->run(std::vector<onnx::TensorView>{{{5, 3}, values}});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ((*out)[0].shape, (onnx::Shape{5, 3}));

    // Facts belong to inputs by position, counted from 0, so the second one asks for input 1,
    // which this graph lacks.
    const std::vector<onnx::InputFact> too_many = {facts[0], facts[0]};
    auto refused = onnx::load_model(g.bytes(), too_many);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("no input 1"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace qf
