#pragma once
// An ONNX model read from its bytes into the runner's own terms, before it is checked
// and planned (plan.hpp). Only what the runner can use is kept.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "onnx/tensor.hpp"

namespace qf::onnx {

// One dimension of an input: a fixed size, a named symbol (every input dimension with the
// same name has the same size in a run), or any size.
struct Dim {
    std::int64_t size = UNKNOWN_DIM;
    std::string symbol;

    [[nodiscard]] static Dim fixed(std::int64_t size) { return Dim{size, {}}; }
    [[nodiscard]] static Dim named(std::string symbol) { return Dim{UNKNOWN_DIM, std::move(symbol)}; }
    [[nodiscard]] bool is_fixed() const { return symbol.empty() && size != UNKNOWN_DIM; }
    bool operator==(const Dim&) const = default;
};

// What the caller promises about an input: always f32, with this shape.
struct InputFact {
    std::vector<Dim> shape;
};

using AttributeValue = std::variant<std::int64_t, float, std::string, std::vector<std::int64_t>,
                                    std::vector<float>, std::vector<std::string>, Tensor>;

struct Node {
    std::string name;
    std::string op_type;
    std::vector<std::string> inputs;   // "" marks an omitted optional input
    std::vector<std::string> outputs;  // "" marks an omitted optional output
    std::map<std::string, AttributeValue> attributes;
};

struct GraphInput {
    std::string name;
    int element_type = 0;  // the file's TensorProto data type code; 1 is f32
    bool has_shape = false;
    std::vector<Dim> shape;
};

struct ModelGraph {
    std::string name;
    std::int64_t opset = 0;  // version of the standard operator set
    std::vector<GraphInput> inputs;  // the inputs a run feeds (initializers excluded)
    std::vector<std::string> outputs;
    std::map<std::string, Tensor> initializers;
    std::vector<Node> nodes;
};

// Reads a model file. Fails on bytes that are not a model, on tensors whose data does not
// match their shape, on data kept outside the file, on element types other than f32 and
// i64, and on attributes the runner cannot hold (subgraphs among them).
[[nodiscard]] Result<ModelGraph> parse_model(std::string_view bytes);

// Replaces what the file declares about the input at `position` (0 is the first input a
// run feeds): it becomes f32 with the fact's shape.
[[nodiscard]] Status set_input_fact(ModelGraph& graph, std::size_t position, InputFact fact);

}  // namespace qf::onnx
