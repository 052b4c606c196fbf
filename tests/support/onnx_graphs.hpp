#pragma once
// Small ONNX models written by hand for the runner's tests.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "onnx/plan.hpp"
#include "onnx/tensor.hpp"

namespace qf::test {

struct Attr {
    std::string name;
    std::variant<std::int64_t, float, std::string, std::vector<std::int64_t>, std::vector<float>,
                 std::vector<std::string>, onnx::Tensor>
        value;
};

// One dimension of a declared input: a size or a symbol name.
using DeclaredDim = std::variant<std::int64_t, std::string>;

class GraphBuilder {
public:
    explicit GraphBuilder(std::int64_t opset = 18) : m_opset(opset) {}

    GraphBuilder& input(std::string name, std::vector<DeclaredDim> dims);
    GraphBuilder& output(std::string name);
    GraphBuilder& constant(std::string name, onnx::Tensor value);  // an initializer
    GraphBuilder& node(std::string op, std::vector<std::string> inputs, std::vector<std::string> outputs,
                       std::vector<Attr> attributes = {});
    GraphBuilder& node_in_domain(std::string domain, std::string op, std::vector<std::string> inputs,
                                 std::vector<std::string> outputs);

    // The serialized model.
    [[nodiscard]] std::string bytes() const;

private:
    struct NodeEntry {
        std::string domain, op;
        std::vector<std::string> inputs, outputs;
        std::vector<Attr> attributes;
    };
    std::int64_t m_opset;
    std::vector<std::pair<std::string, std::vector<DeclaredDim>>> m_inputs;
    std::vector<std::string> m_outputs;
    std::vector<std::pair<std::string, onnx::Tensor>> m_constants;
    std::vector<NodeEntry> m_nodes;
};

[[nodiscard]] onnx::Tensor f32_tensor(onnx::Shape shape, std::vector<float> values);
[[nodiscard]] onnx::Tensor i64_tensor(std::vector<std::int64_t> values);  // one dimension

// Loads `bytes` with the inputs as the file declares them and runs it once.
[[nodiscard]] Result<std::vector<onnx::Tensor>> run_graph(const std::string& bytes,
                                                          const std::vector<onnx::TensorView>& inputs,
                                                          const onnx::RunOptions& options = {});

}  // namespace qf::test
