#pragma once
// A checked, optimized model ready to run: constants folded, unused nodes dropped, a fixed
// node order, and the nodes whose rows are independent of each other (everything up to a
// recurrent layer, and that layer's input projection) run over blocks of rows on several
// threads. A plan is immutable; any number of runs may use it at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "onnx/graph.hpp"
#include "onnx/tensor.hpp"

namespace qf::onnx {

struct RunOptions {
    unsigned threads = 0;           // threads for the row blocks, the calling one included; 0: one per core
    std::int64_t block_rows = 32;   // rows per block; small enough that a block's buffers stay in cache
};

struct PlanData;

class Plan {
public:
    // Runs the model on one tensor per input, in the order of the model's inputs, and gives
    // every graph output in order. The results do not depend on RunOptions::threads.
    [[nodiscard]] Result<std::vector<Tensor>> run(std::span<const TensorView> inputs,
                                                  const RunOptions& options = {}) const;

    [[nodiscard]] std::size_t input_count() const;
    [[nodiscard]] const std::vector<std::string>& output_names() const;
    // How many nodes run over row blocks (for tests and diagnostics).
    [[nodiscard]] std::size_t row_block_node_count() const;
    // How many nodes a run computes.
    [[nodiscard]] std::size_t node_count() const;

private:
    friend Result<Plan> plan_model(ModelGraph graph);
    explicit Plan(std::shared_ptr<const PlanData> data) : m_data(std::move(data)) {}
    std::shared_ptr<const PlanData> m_data;
};

// Checks the graph (every operator known, every value defined once, no cycle, shapes that
// fit), folds what is constant and plans the runs. Every input must be f32 with a shape.
[[nodiscard]] Result<Plan> plan_model(ModelGraph graph);

// parse_model, then set_input_fact for facts[0], facts[1], ..., then plan_model.
[[nodiscard]] Result<Plan> load_model(std::string_view bytes, std::span<const InputFact> facts);

}  // namespace qf::onnx
