#pragma once
// The operators the runner knows. A kernel is made once per node while a model is planned,
// from the node's attributes and whatever inputs are constant; it then answers for output
// shapes and computes the node, from any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "onnx/graph.hpp"
#include "onnx/tensor.hpp"

namespace qf::onnx {

// What planning knows of a value: its element type, its shape (UNKNOWN_DIM where a
// dimension depends on the inputs of a run) and, for a constant, its values.
struct ValueInfo {
    bool present = true;  // false for an omitted optional input
    ElementType type = ElementType::f32;
    Shape shape;
    const Tensor* constant = nullptr;
};

// A tensor of a run: memory owned by the run.
struct TensorRef {
    ElementType type = ElementType::f32;
    std::span<const std::int64_t> shape;
    void* data = nullptr;

    [[nodiscard]] float* f32() const { return static_cast<float*>(data); }
    [[nodiscard]] std::int64_t* i64() const { return static_cast<std::int64_t*>(data); }
    [[nodiscard]] std::int64_t count() const { return element_count(shape); }
};

class Kernel;

// The rows of a streamed input that are ready so far (see Kernel::run_streaming).
class RowFeed {
public:
    virtual ~RowFeed() = default;
    // Waits until at least `rows` rows (along axis 0) are ready and returns how many are,
    // or -1 when the run has failed and no more will come.
    [[nodiscard]] virtual std::int64_t wait_for(std::int64_t rows) = 0;
};

// A kernel cut in two: a head whose output rows depend only on the same input rows, so it
// can run with the row blocks, and a tail that reads the head's output in place of input 0.
struct KernelSplit {
    std::unique_ptr<Kernel> head;
    std::unique_ptr<Kernel> tail;
};

class Kernel {
public:
    virtual ~Kernel() = default;

    // Types and shapes of every output the operator has, for inputs of these shapes.
    // While planning, dimensions may be UNKNOWN_DIM; in a run every dimension is known.
    [[nodiscard]] virtual Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> inputs) const = 0;

    // Computes the outputs (buffers of the inferred shapes; an omitted output has no data).
    // `scratch` holds at least scratch_floats(...) values.
    [[nodiscard]] virtual Status run(std::span<const TensorRef> inputs, std::span<const TensorRef> outputs,
                                     float* scratch) const = 0;

    [[nodiscard]] virtual std::size_t scratch_floats(std::span<const TensorRef> /*inputs*/,
                                                     std::span<const TensorRef> /*outputs*/) const {
        return 0;
    }

    // Output 0 is input 0's memory under another shape; run is never called.
    [[nodiscard]] virtual bool is_view() const { return false; }

    // Whether row r (index r on axis 0) of output 0 depends only on row r of the inputs
    // flagged in `row_inputs`; the other inputs are constants.
    [[nodiscard]] virtual bool keeps_rows(std::span<const ValueInfo> /*inputs*/,
                                          const std::vector<bool>& /*row_inputs*/) const {
        return false;
    }

    [[nodiscard]] virtual std::optional<KernelSplit> split_row_head() const { return std::nullopt; }

    // Whether run_streaming can start before input 0 is complete, reading its rows in order
    // as `feed` reports them ready (a recurrence over the rows).
    [[nodiscard]] virtual bool streams_rows() const { return false; }
    [[nodiscard]] virtual Status run_streaming(std::span<const TensorRef> inputs, std::span<const TensorRef> outputs,
                                               float* scratch, RowFeed& /*feed*/) const {
        return run(inputs, outputs, scratch);
    }
};

// The kernel for a node, given what is known of its inputs (same order as node.inputs).
// Fails with a text naming what is wrong: an operator the runner does not know, an
// attribute or constant input it cannot use, inputs of the wrong kind.
[[nodiscard]] Result<std::unique_ptr<Kernel>> make_kernel(const Node& node, std::span<const ValueInfo> inputs,
                                                          std::int64_t opset);

// The operators make_kernel accepts, in ascending order.
[[nodiscard]] std::vector<std::string> supported_operators();

}  // namespace qf::onnx
