#include "onnx/plan.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <queue>
#include <thread>

#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "onnx/ops.hpp"

namespace qf::onnx {

struct PlanValue {
    std::string name;
    ElementType type = ElementType::f32;
    Shape shape;  // as planned: UNKNOWN_DIM where the inputs of a run decide
    std::shared_ptr<const Tensor> constant;
    int input = -1;      // position among the graph inputs
    bool row = false;    // axis 0 runs along the rows of the row input
    bool local = false;  // exists only inside a row block
};

struct PlanNode {
    std::string label;
    std::shared_ptr<const Kernel> kernel;
    std::vector<int> inputs;   // -1: omitted
    std::vector<int> outputs;  // -1: omitted
};

struct PlanData {
    std::vector<PlanValue> values;
    std::vector<PlanNode> nodes;  // the row-block nodes first, each part in graph order
    std::size_t block_nodes = 0;
    // A node right after the blocks that reads their rows in order (a recurrence); it starts
    // on the calling thread while the blocks are still being computed. -1: none.
    int streamed_node = -1;
    std::vector<int> inputs;
    std::vector<std::vector<Dim>> input_dims;
    std::vector<int> outputs;
    std::vector<std::string> output_names;
    int row_input = -1;
};

namespace {

constexpr int FLOAT_TYPE_CODE = 1;
// The operator forms the kernels implement (axes, pads and shapes as inputs) hold from 13 on.
constexpr std::int64_t MIN_OPSET = 13;
constexpr std::int64_t MAX_OPSET = 18;
constexpr std::size_t ALIGN_BYTES = 64;

std::size_t element_bytes(ElementType type) { return type == ElementType::f32 ? sizeof(float) : sizeof(std::int64_t); }

std::size_t aligned(std::size_t bytes) { return (bytes + ALIGN_BYTES - 1) / ALIGN_BYTES * ALIGN_BYTES; }

// Every buffer of a run starts on a 64-byte boundary, so the vector kernels walk it the same
// way in every run and on every thread: results never depend on where memory lands.
struct AlignedFree {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{ALIGN_BYTES}); }
};
using AlignedBytes = std::unique_ptr<std::byte[], AlignedFree>;

AlignedBytes aligned_bytes(std::size_t bytes) {
    return AlignedBytes(static_cast<std::byte*>(::operator new[](std::max<std::size_t>(bytes, 1), std::align_val_t{ALIGN_BYTES})));
}

// A tensor's values as the untyped memory of a TensorRef; a run only ever reads the constants.
void* tensor_memory(const Tensor& t) {
    return t.type == ElementType::f32 ? static_cast<void*>(const_cast<float*>(t.f32.data()))
                                      : static_cast<void*>(const_cast<std::int64_t*>(t.i64.data()));
}

std::string node_label(const Node& node, std::size_t index) {
    const std::string name = node.name.empty() ? "#" + std::to_string(index) : "'" + node.name + "'";
    return "node " + name + " (" + node.op_type + ")";
}

std::vector<ValueInfo> infos_of(const std::vector<PlanValue>& values, const std::vector<int>& ids,
                                const std::vector<Shape>* shapes) {
    std::vector<ValueInfo> infos(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0) {
            infos[i].present = false;
            continue;
        }
        const PlanValue& v = values[static_cast<std::size_t>(ids[i])];
        infos[i].type = v.type;
        infos[i].shape = shapes ? (*shapes)[static_cast<std::size_t>(ids[i])] : v.shape;
        infos[i].constant = v.constant.get();
    }
    return infos;
}

// Runs a node whose inputs are all constant while planning.
Result<std::vector<std::shared_ptr<const Tensor>>> fold(const Kernel& kernel, const std::vector<ValueInfo>& in,
                                                        const std::vector<ValueInfo>& out_infos) {
    std::vector<Tensor> outs(out_infos.size());
    for (std::size_t i = 0; i < out_infos.size(); ++i) {
        auto count = checked_element_count(out_infos[i].shape);
        if (!count) return fail(count.error());
        outs[i].type = out_infos[i].type;
        outs[i].shape = out_infos[i].shape;
        if (outs[i].type == ElementType::f32) outs[i].f32.resize(static_cast<std::size_t>(*count));
        else outs[i].i64.resize(static_cast<std::size_t>(*count));
    }
    if (kernel.is_view()) {
        outs[0].f32 = in[0].constant->f32;
        outs[0].i64 = in[0].constant->i64;
    } else {
        std::vector<TensorRef> in_refs(in.size()), out_refs(outs.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (!in[i].present) continue;
            const Tensor* t = in[i].constant;
            in_refs[i] = {t->type, t->shape, tensor_memory(*t)};
        }
        for (std::size_t i = 0; i < outs.size(); ++i) {
            out_refs[i] = {outs[i].type, outs[i].shape, tensor_memory(outs[i])};
        }
        std::vector<float> scratch(kernel.scratch_floats(in_refs, out_refs));
        if (auto s = kernel.run(in_refs, out_refs, scratch.data()); !s) return fail(s.error());
    }
    std::vector<std::shared_ptr<const Tensor>> result;
    for (auto& t : outs) result.push_back(std::make_shared<const Tensor>(std::move(t)));
    return result;
}

Result<Plan> plan_graph(ModelGraph graph, const std::function<Plan(std::shared_ptr<const PlanData>)>& make) {
    if (graph.opset < MIN_OPSET || graph.opset > MAX_OPSET) {
        return fail("operator set " + std::to_string(graph.opset) + " is not supported (" + std::to_string(MIN_OPSET) +
                    " to " + std::to_string(MAX_OPSET) + " are)");
    }
    auto data = std::make_shared<PlanData>();
    auto& values = data->values;
    std::map<std::string, int> ids;
    auto add_value = [&](const std::string& name) {
        values.push_back(PlanValue{});
        values.back().name = name;
        const int id = static_cast<int>(values.size() - 1);
        ids[name] = id;
        return id;
    };

    for (auto& [name, tensor] : graph.initializers) {
        const int v = add_value(name);
        values[static_cast<std::size_t>(v)].type = tensor.type;
        values[static_cast<std::size_t>(v)].shape = tensor.shape;
        values[static_cast<std::size_t>(v)].constant = std::make_shared<const Tensor>(std::move(tensor));
    }
    std::string row_symbol;
    for (std::size_t i = 0; i < graph.inputs.size(); ++i) {
        const GraphInput& in = graph.inputs[i];
        if (in.element_type != FLOAT_TYPE_CODE) return fail("input '" + in.name + "' is not f32");
        if (!in.has_shape) return fail("input '" + in.name + "' has no shape");
        Shape shape, fixed;
        for (const Dim& d : in.shape) {
            if (d.is_fixed() && d.size < 0) return fail("input '" + in.name + "' has a negative dimension");
            shape.push_back(d.is_fixed() ? d.size : UNKNOWN_DIM);
            if (d.is_fixed()) fixed.push_back(d.size);
        }
        // No run could feed more, and sizes past the limit would overflow the shape arithmetic.
        if (auto count = checked_element_count(fixed); !count) return fail("input '" + in.name + "': " + count.error());
        const int v = add_value(in.name);
        values[static_cast<std::size_t>(v)].input = static_cast<int>(i);
        values[static_cast<std::size_t>(v)].shape = std::move(shape);
        data->inputs.push_back(v);
        data->input_dims.push_back(in.shape);
        if (row_symbol.empty() && !in.shape.empty() && !in.shape[0].symbol.empty()) row_symbol = in.shape[0].symbol;
    }
    for (std::size_t i = 0; i < graph.inputs.size(); ++i) {
        const auto& dims = graph.inputs[i].shape;
        if (!row_symbol.empty() && !dims.empty() && dims[0].symbol == row_symbol) {
            const int v = data->inputs[i];
            values[static_cast<std::size_t>(v)].row = true;
            if (data->row_input < 0) data->row_input = v;
        }
    }

    // Every value is defined once: by an initializer, an input or one node output.
    const std::size_t node_count = graph.nodes.size();
    std::vector<std::vector<int>> node_outputs(node_count), node_inputs(node_count);
    for (std::size_t n = 0; n < node_count; ++n) {
        for (const std::string& name : graph.nodes[n].outputs) {
            if (name.empty()) {
                node_outputs[n].push_back(-1);
                continue;
            }
            if (ids.contains(name)) return fail("value '" + name + "' is defined more than once");
            node_outputs[n].push_back(add_value(name));
        }
    }
    std::vector<int> producer(values.size(), -1);
    for (std::size_t n = 0; n < node_count; ++n) {
        for (int v : node_outputs[n]) {
            if (v >= 0) producer[static_cast<std::size_t>(v)] = static_cast<int>(n);
        }
    }
    std::vector<int> waiting(node_count, 0);
    std::vector<std::vector<int>> consumers(node_count);
    for (std::size_t n = 0; n < node_count; ++n) {
        for (const std::string& name : graph.nodes[n].inputs) {
            if (name.empty()) {
                node_inputs[n].push_back(-1);
                continue;
            }
            auto it = ids.find(name);
            if (it == ids.end()) {
                return fail(node_label(graph.nodes[n], n) + " reads '" + name + "', which nothing defines");
            }
            node_inputs[n].push_back(it->second);
            const int p = producer[static_cast<std::size_t>(it->second)];
            if (p >= 0) {
                ++waiting[n];
                consumers[static_cast<std::size_t>(p)].push_back(static_cast<int>(n));
            }
        }
    }

    // A fixed order: the file's order wherever the dependencies allow it.
    std::priority_queue<int, std::vector<int>, std::greater<>> ready;
    for (std::size_t n = 0; n < node_count; ++n) {
        if (waiting[n] == 0) ready.push(static_cast<int>(n));
    }
    std::vector<int> order;
    while (!ready.empty()) {
        const int n = ready.top();
        ready.pop();
        order.push_back(n);
        for (int c : consumers[static_cast<std::size_t>(n)]) {
            if (--waiting[static_cast<std::size_t>(c)] == 0) ready.push(c);
        }
    }
    if (order.size() != node_count) return fail("the graph has a cycle");

    for (const std::string& name : graph.outputs) {
        auto it = ids.find(name);
        if (it == ids.end()) return fail("graph output '" + name + "' is not defined");
        data->outputs.push_back(it->second);
        data->output_names.push_back(name);
    }

    // Kernels, types and shapes in order; nodes on constants only are computed now.
    struct Working {
        std::string label;
        std::unique_ptr<Kernel> kernel;
        std::vector<int> inputs, outputs;
        bool folded = false;
        bool blocked = false;
    };
    std::vector<Working> work;
    for (int n : order) {
        const Node& node = graph.nodes[static_cast<std::size_t>(n)];
        Working w;
        w.label = node_label(node, static_cast<std::size_t>(n));
        w.inputs = node_inputs[static_cast<std::size_t>(n)];
        w.outputs = node_outputs[static_cast<std::size_t>(n)];
        const auto infos = infos_of(values, w.inputs, nullptr);
        auto kernel = make_kernel(node, infos, graph.opset);
        if (!kernel) return fail(w.label + ": " + kernel.error());
        w.kernel = std::move(*kernel);
        auto out_infos = w.kernel->infer(infos);
        if (!out_infos) return fail(w.label + ": " + out_infos.error());
        if (w.outputs.size() > out_infos->size()) {
            return fail(w.label + ": lists " + std::to_string(w.outputs.size()) + " outputs; the operator has " +
                        std::to_string(out_infos->size()));
        }
        for (std::size_t i = 0; i < w.outputs.size(); ++i) {
            if (w.outputs[i] < 0) continue;
            PlanValue& v = values[static_cast<std::size_t>(w.outputs[i])];
            v.type = (*out_infos)[i].type;
            v.shape = (*out_infos)[i].shape;
        }
        const bool all_constant = std::all_of(infos.begin(), infos.end(), [](const ValueInfo& v) {
            return !v.present || v.constant != nullptr;
        });
        if (all_constant) {
            auto folded = fold(*w.kernel, infos, *out_infos);
            if (!folded) return fail(w.label + ": " + folded.error());
            for (std::size_t i = 0; i < w.outputs.size(); ++i) {
                if (w.outputs[i] >= 0) values[static_cast<std::size_t>(w.outputs[i])].constant = (*folded)[i];
            }
            w.folded = true;
        }
        work.push_back(std::move(w));
    }

    // Only what the outputs need is computed.
    std::vector<bool> needed(values.size(), false);
    for (int v : data->outputs) needed[static_cast<std::size_t>(v)] = true;
    std::vector<bool> keep(work.size(), false);
    for (std::size_t i = work.size(); i-- > 0;) {
        const Working& w = work[i];
        if (w.folded) continue;
        if (std::none_of(w.outputs.begin(), w.outputs.end(), [&](int v) { return v >= 0 && needed[static_cast<std::size_t>(v)]; })) {
            continue;
        }
        keep[i] = true;
        for (int v : w.inputs) {
            if (v >= 0) needed[static_cast<std::size_t>(v)] = true;
        }
    }

    // Row blocks: nodes whose output rows depend only on the same rows of their inputs.
    std::vector<Working> planned;
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (!keep[i]) continue;
        Working& w = work[i];
        const auto infos = infos_of(values, w.inputs, nullptr);
        std::vector<bool> flags(w.inputs.size(), false);
        bool any_row = false, others_constant = true;
        std::size_t row_count = 0;
        for (std::size_t k = 0; k < w.inputs.size(); ++k) {
            if (w.inputs[k] < 0) continue;
            const PlanValue& v = values[static_cast<std::size_t>(w.inputs[k])];
            flags[k] = v.row;
            if (v.row) {
                any_row = true;
                ++row_count;
            } else if (!v.constant) {
                others_constant = false;
            }
        }
        const std::size_t present_outputs =
            static_cast<std::size_t>(std::count_if(w.outputs.begin(), w.outputs.end(), [](int v) { return v >= 0; }));
        if (any_row && others_constant && w.outputs.size() == 1 && present_outputs == 1 &&
            w.kernel->keeps_rows(infos, flags)) {
            w.blocked = true;
            values[static_cast<std::size_t>(w.outputs[0])].row = true;
            planned.push_back(std::move(w));
            continue;
        }
        if (!flags.empty() && flags[0] && row_count == 1) {
            if (auto split = w.kernel->split_row_head()) {
                std::string name = w.label + " projection";
                while (ids.contains(name)) name += "'";
                const int head_out = add_value(name);
                auto head_infos = split->head->infer(std::vector<ValueInfo>{infos[0]});
                if (!head_infos) return fail(w.label + ": " + head_infos.error());
                values[static_cast<std::size_t>(head_out)].type = (*head_infos)[0].type;
                values[static_cast<std::size_t>(head_out)].shape = (*head_infos)[0].shape;
                values[static_cast<std::size_t>(head_out)].row = true;
                Working head;
                head.label = w.label;
                head.kernel = std::move(split->head);
                head.inputs = {w.inputs[0]};
                head.outputs = {head_out};
                head.blocked = true;
                Working tail;
                tail.label = w.label;
                tail.kernel = std::move(split->tail);
                tail.inputs = w.inputs;
                tail.inputs[0] = head_out;
                tail.outputs = w.outputs;
                planned.push_back(std::move(head));
                planned.push_back(std::move(tail));
                continue;
            }
        }
        planned.push_back(std::move(w));
    }

    // Values made in a block stay in the block unless something outside reads them.
    for (const Working& w : planned) {
        if (!w.blocked) continue;
        for (int v : w.outputs) {
            if (v >= 0) values[static_cast<std::size_t>(v)].local = true;
        }
    }
    for (const Working& w : planned) {
        if (w.blocked) continue;
        for (int v : w.inputs) {
            if (v >= 0) values[static_cast<std::size_t>(v)].local = false;
        }
    }
    for (int v : data->outputs) values[static_cast<std::size_t>(v)].local = false;
    for (std::size_t i = planned.size(); i-- > 0;) {
        // A view read outside the blocks needs its source outside too.
        const Working& w = planned[i];
        if (w.blocked && w.kernel->is_view() && !values[static_cast<std::size_t>(w.outputs[0])].local) {
            values[static_cast<std::size_t>(w.inputs[0])].local = false;
        }
    }

    for (int pass = 0; pass < 2; ++pass) {
        for (Working& w : planned) {
            if (w.blocked != (pass == 0)) continue;
            data->nodes.push_back(PlanNode{w.label, std::shared_ptr<const Kernel>(std::move(w.kernel)), w.inputs, w.outputs});
            if (pass == 0) ++data->block_nodes;
        }
    }
    if (data->block_nodes > 0 && data->block_nodes < data->nodes.size()) {
        const PlanNode& next = data->nodes[data->block_nodes];
        auto ready_before_blocks = [&](int v) {
            return v < 0 || values[static_cast<std::size_t>(v)].constant || values[static_cast<std::size_t>(v)].input >= 0;
        };
        const bool reads_block_rows = !next.inputs.empty() && next.inputs[0] >= 0 &&
                                      values[static_cast<std::size_t>(next.inputs[0])].row &&
                                      values[static_cast<std::size_t>(next.inputs[0])].input < 0;
        if (next.kernel->streams_rows() && reads_block_rows &&
            std::all_of(next.inputs.begin() + 1, next.inputs.end(), ready_before_blocks)) {
            data->streamed_node = static_cast<int>(data->block_nodes);
        }
    }
    return make(std::move(data));
}

// ---- runs ----

struct RunState {
    const PlanData& plan;
    std::vector<Shape> shapes;
    std::vector<void*> memory;
};

Status check_inputs(const PlanData& d, std::span<const TensorView> inputs, std::vector<Shape>& shapes) {
    if (inputs.size() != d.inputs.size()) {
        return fail("the model takes " + std::to_string(d.inputs.size()) + " inputs, not " + std::to_string(inputs.size()));
    }
    std::map<std::string, std::int64_t> symbols;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const PlanValue& v = d.values[static_cast<std::size_t>(d.inputs[i])];
        const auto& dims = d.input_dims[i];
        const Shape& shape = inputs[i].shape;
        const std::string label = "input '" + v.name + "'";
        if (shape.size() != dims.size()) {
            return fail(label + " must have " + std::to_string(dims.size()) + " dimensions, not " + std::to_string(shape.size()));
        }
        auto count = checked_element_count(shape);
        if (!count) return fail(label + ": " + count.error());
        if (static_cast<std::size_t>(*count) != inputs[i].values.size()) {
            return fail(label + " has " + std::to_string(inputs[i].values.size()) + " values for the shape " + shape_text(shape));
        }
        for (std::size_t k = 0; k < dims.size(); ++k) {
            if (dims[k].is_fixed() && dims[k].size != shape[k]) {
                return fail(label + " must be " + std::to_string(dims[k].size) + " long on axis " + std::to_string(k) +
                            ", not " + std::to_string(shape[k]));
            }
            if (!dims[k].symbol.empty()) {
                auto [it, inserted] = symbols.emplace(dims[k].symbol, shape[k]);
                if (!inserted && it->second != shape[k]) {
                    return fail(label + ": '" + dims[k].symbol + "' is " + std::to_string(shape[k]) + " here and " +
                                std::to_string(it->second) + " elsewhere");
                }
            }
        }
        shapes[static_cast<std::size_t>(d.inputs[i])] = shape;
    }
    return {};
}

Status infer_nodes(const PlanData& d, std::size_t begin, std::size_t end, std::vector<Shape>& shapes) {
    for (std::size_t n = begin; n < end; ++n) {
        const PlanNode& node = d.nodes[n];
        auto outs = node.kernel->infer(infos_of(d.values, node.inputs, &shapes));
        if (!outs) return fail(node.label + ": " + outs.error());
        for (std::size_t i = 0; i < node.outputs.size(); ++i) {
            if (node.outputs[i] < 0) continue;
            auto count = checked_element_count((*outs)[i].shape);
            if (!count) return fail(node.label + ": " + count.error());
            shapes[static_cast<std::size_t>(node.outputs[i])] = std::move((*outs)[i].shape);
        }
    }
    return {};
}

std::vector<TensorRef> refs_of(const PlanData& d, const std::vector<int>& ids, const std::vector<Shape>& shapes,
                               const std::vector<void*>& memory) {
    std::vector<TensorRef> refs(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0) continue;
        const auto v = static_cast<std::size_t>(ids[i]);
        refs[i] = {d.values[v].type, shapes[v], memory[v]};
    }
    return refs;
}

class ErrorSlot {
public:
    void set(std::string text) {
        {
            auto slot = m_text.lock();
            if (!*slot) *slot = std::move(text);
        }
        m_failed.store(true, std::memory_order_release);
    }
    // Read by workers between steps without taking the lock.
    [[nodiscard]] bool failed() const { return m_failed.load(std::memory_order_acquire); }
    [[nodiscard]] std::optional<std::string> take() { return *m_text.lock(); }

private:
    Guarded<std::optional<std::string>> m_text;
    std::atomic<bool> m_failed{false};
};

// Which blocks are done; a streamed node reads the rows of the finished leading blocks.
class BlockFeed final : public RowFeed {
public:
    BlockFeed(std::int64_t rows, std::int64_t block, std::int64_t blocks)
        : m_rows(rows), m_block(block) {
        m_progress.lock()->done.assign(static_cast<std::size_t>(blocks), false);
    }

    void finished(std::int64_t k) {
        {
            auto p = m_progress.lock();
            p->done[static_cast<std::size_t>(k)] = true;
            while (p->prefix < p->done.size() && p->done[p->prefix]) ++p->prefix;
        }
        m_progress.notify_all();
    }
    void abandon() {
        m_progress.lock()->abandoned = true;
        m_progress.notify_all();
    }
    std::int64_t wait_for(std::int64_t rows) override {
        auto p = m_progress.lock();
        p.wait([&](const Progress& now) { return now.abandoned || ready(now) >= rows; });
        return p->abandoned ? -1 : ready(*p);
    }

private:
    struct Progress {
        std::vector<bool> done;
        std::size_t prefix = 0;  // blocks done from the first on
        bool abandoned = false;
    };
    std::int64_t ready(const Progress& p) const {
        return std::min(m_rows, static_cast<std::int64_t>(p.prefix) * m_block);
    }

    const std::int64_t m_rows, m_block;
    Guarded<Progress> m_progress;
};

using StreamedRun = std::function<Status(RowFeed&)>;

// Runs the row-block nodes over every block of rows on up to `threads` threads. With a
// streamed node, the calling thread runs it while the other threads compute the blocks.
Status run_blocks(RunState& state, const RunOptions& options, const StreamedRun& streamed) {
    const PlanData& d = state.plan;
    const std::int64_t rows = d.row_input >= 0 ? state.shapes[static_cast<std::size_t>(d.row_input)][0] : 0;
    if (rows == 0 || d.block_nodes == 0) {
        if (!streamed) return {};
        BlockFeed nothing_to_wait_for(rows, 1, 0);
        return streamed(nothing_to_wait_for);
    }
    const std::int64_t block = std::max<std::int64_t>(1, options.block_rows);
    const std::int64_t blocks = (rows + block - 1) / block;
    const std::int64_t first_size = std::min(block, rows);
    const std::int64_t last_size = rows - (blocks - 1) * block;

    // Bytes per row of every value that lives outside the blocks.
    std::vector<std::size_t> row_bytes(d.values.size(), 0);
    for (std::size_t v = 0; v < d.values.size(); ++v) {
        if (d.values[v].row && !d.values[v].local) {
            row_bytes[v] = static_cast<std::size_t>(element_count(state.shapes[v]) / rows) * element_bytes(d.values[v].type);
        }
    }
    // Shapes inside a block of `size` rows.
    auto block_shapes = [&](std::int64_t size) -> Result<std::vector<Shape>> {
        std::vector<Shape> shapes = state.shapes;
        for (std::size_t v = 0; v < d.values.size(); ++v) {
            if (d.values[v].row && d.values[v].input >= 0) shapes[v][0] = size;
        }
        if (auto s = infer_nodes(d, 0, d.block_nodes, shapes); !s) return fail(s.error());
        for (std::size_t n = 0; n < d.block_nodes; ++n) {
            for (int o : d.nodes[n].outputs) {
                const Shape& full = state.shapes[static_cast<std::size_t>(o)];
                const Shape& part = shapes[static_cast<std::size_t>(o)];
                if (part.empty() || part[0] != size || !std::equal(part.begin() + 1, part.end(), full.begin() + 1, full.end())) {
                    return fail(d.nodes[n].label + ": rows are not independent");
                }
            }
        }
        return shapes;
    };
    auto first_shapes = block_shapes(first_size);
    if (!first_shapes) return fail(first_shapes.error());
    auto last_shapes = block_shapes(last_size);
    if (!last_shapes) return fail(last_shapes.error());

    // One layout of block-local buffers and scratch, sized for the largest block.
    std::vector<std::size_t> offset(d.values.size(), 0);
    std::size_t local_bytes = 0, scratch_floats = 0;
    std::vector<void*> no_memory(d.values.size(), nullptr);
    for (std::size_t n = 0; n < d.block_nodes; ++n) {
        const PlanNode& node = d.nodes[n];
        for (const auto* shapes : {&*first_shapes, &*last_shapes}) {
            scratch_floats = std::max(scratch_floats,
                                      node.kernel->scratch_floats(refs_of(d, node.inputs, *shapes, no_memory),
                                                                  refs_of(d, node.outputs, *shapes, no_memory)));
        }
        if (node.kernel->is_view()) continue;
        for (int o : node.outputs) {
            const auto v = static_cast<std::size_t>(o);
            if (!d.values[v].local) continue;
            offset[v] = local_bytes;
            const std::int64_t count = std::max(element_count((*first_shapes)[v]), element_count((*last_shapes)[v]));
            local_bytes += aligned(static_cast<std::size_t>(count) * element_bytes(d.values[v].type));
        }
    }

    ErrorSlot error;
    BlockFeed feed(rows, block, blocks);
    std::atomic<std::int64_t> next{0};
    auto worker = [&] {
        try {
            AlignedBytes local = aligned_bytes(local_bytes);
            AlignedBytes scratch_bytes = aligned_bytes(scratch_floats * sizeof(float));
            auto* scratch = reinterpret_cast<float*>(scratch_bytes.get());
            std::vector<void*> memory = state.memory;
            while (!error.failed()) {
                const std::int64_t k = next.fetch_add(1);
                if (k >= blocks) break;
                const std::int64_t r0 = k * block;
                const std::int64_t size = std::min(block, rows - r0);
                const std::vector<Shape>& shapes = size == first_size ? *first_shapes : *last_shapes;
                for (std::size_t v = 0; v < d.values.size(); ++v) {
                    if (row_bytes[v] > 0) {
                        memory[v] = static_cast<std::byte*>(state.memory[v]) + static_cast<std::size_t>(r0) * row_bytes[v];
                    }
                }
                for (std::size_t n = 0; n < d.block_nodes && !error.failed(); ++n) {
                    const PlanNode& node = d.nodes[n];
                    for (int o : node.outputs) {
                        const auto v = static_cast<std::size_t>(o);
                        if (node.kernel->is_view()) memory[v] = memory[static_cast<std::size_t>(node.inputs[0])];
                        else if (d.values[v].local) memory[v] = local.get() + offset[v];
                    }
                    auto s = node.kernel->run(refs_of(d, node.inputs, shapes, memory), refs_of(d, node.outputs, shapes, memory),
                                              scratch);
                    if (!s) error.set(node.label + ": " + s.error());
                }
                if (!error.failed()) feed.finished(k);
            }
        } catch (const std::bad_alloc&) {
            error.set("out of memory");
        } catch (const std::exception& e) {
            error.set(e.what());
        }
        if (error.failed()) feed.abandon();
    };

    const unsigned wanted = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    // With a streamed node the calling thread is busy with it, so every block worker is a new thread.
    const std::int64_t helpers = streamed && wanted > 1 ? std::min<std::int64_t>(wanted - 1, blocks)
                                                        : std::min<std::int64_t>(wanted, blocks) - 1;
    std::vector<ThreadHandle> threads;
    for (std::int64_t w = 0; w < helpers; ++w) {
        auto handle = spawn_thread({}, worker);
        if (!handle) break;  // fewer threads only make the run slower
        threads.push_back(std::move(*handle));
    }
    const bool overlap = streamed && !threads.empty() && wanted > 1;
    if (overlap) {
        if (auto s = streamed(feed); !s && !error.failed()) error.set(s.error());
    } else {
        worker();
    }
    for (auto& t : threads) {
        if (auto s = t.join(); !s) error.set(s.error());
    }
    if (auto text = error.take()) return fail(*text);
    if (streamed && !overlap) return streamed(feed);
    return {};
}

Result<std::vector<Tensor>> run_plan(const PlanData& d, std::span<const TensorView> inputs, const RunOptions& options) {
    RunState state{d, std::vector<Shape>(d.values.size()), std::vector<void*>(d.values.size(), nullptr)};
    if (auto s = check_inputs(d, inputs, state.shapes); !s) return fail(s.error());
    for (std::size_t v = 0; v < d.values.size(); ++v) {
        const PlanValue& value = d.values[v];
        if (!value.constant) continue;
        state.shapes[v] = value.constant->shape;
        state.memory[v] = tensor_memory(*value.constant);
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        state.memory[static_cast<std::size_t>(d.inputs[i])] = const_cast<float*>(inputs[i].values.data());
    }
    if (auto s = infer_nodes(d, 0, d.nodes.size(), state.shapes); !s) return fail(s.error());

    // Every buffer of the run, sized once.
    std::size_t arena_bytes = 0;
    std::vector<std::size_t> offset(d.values.size(), 0);
    for (const PlanNode& node : d.nodes) {
        if (node.kernel->is_view()) continue;
        for (int o : node.outputs) {
            if (o < 0 || d.values[static_cast<std::size_t>(o)].local) continue;
            const auto v = static_cast<std::size_t>(o);
            offset[v] = arena_bytes;
            arena_bytes += aligned(static_cast<std::size_t>(element_count(state.shapes[v])) * element_bytes(d.values[v].type));
        }
    }
    AlignedBytes arena = aligned_bytes(arena_bytes);
    for (const PlanNode& node : d.nodes) {
        for (int o : node.outputs) {
            if (o < 0) continue;
            const auto v = static_cast<std::size_t>(o);
            if (d.values[v].local) continue;
            state.memory[v] = node.kernel->is_view() ? state.memory[static_cast<std::size_t>(node.inputs[0])] : arena.get() + offset[v];
        }
    }

    // The nodes after the blocks run on the calling thread, one after the other: one scratch.
    std::size_t scratch_floats = 0;
    for (std::size_t n = d.block_nodes; n < d.nodes.size(); ++n) {
        const PlanNode& node = d.nodes[n];
        scratch_floats = std::max(scratch_floats, node.kernel->scratch_floats(refs_of(d, node.inputs, state.shapes, state.memory),
                                                                              refs_of(d, node.outputs, state.shapes, state.memory)));
    }
    AlignedBytes scratch_bytes = aligned_bytes(scratch_floats * sizeof(float));
    auto* scratch = reinterpret_cast<float*>(scratch_bytes.get());

    StreamedRun streamed;
    if (d.streamed_node >= 0) {
        streamed = [&](RowFeed& feed) -> Status {
            const PlanNode& node = d.nodes[static_cast<std::size_t>(d.streamed_node)];
            auto s = node.kernel->run_streaming(refs_of(d, node.inputs, state.shapes, state.memory),
                                                refs_of(d, node.outputs, state.shapes, state.memory), scratch, feed);
            if (!s) return fail(node.label + ": " + s.error());
            return {};
        };
    }
    if (auto s = run_blocks(state, options, streamed); !s) return fail(s.error());

    for (std::size_t n = d.block_nodes; n < d.nodes.size(); ++n) {
        const PlanNode& node = d.nodes[n];
        if (node.kernel->is_view() || static_cast<int>(n) == d.streamed_node) continue;
        auto s = node.kernel->run(refs_of(d, node.inputs, state.shapes, state.memory),
                                  refs_of(d, node.outputs, state.shapes, state.memory), scratch);
        if (!s) return fail(node.label + ": " + s.error());
    }

    std::vector<Tensor> outputs;
    for (int o : d.outputs) {
        const auto v = static_cast<std::size_t>(o);
        const Shape& shape = state.shapes[v];
        const auto count = static_cast<std::size_t>(element_count(shape));
        if (d.values[v].type == ElementType::f32) {
            const auto* p = static_cast<const float*>(state.memory[v]);
            outputs.push_back(Tensor::of_f32(shape, std::vector<float>(p, p + count)));
        } else {
            const auto* p = static_cast<const std::int64_t*>(state.memory[v]);
            outputs.push_back(Tensor::of_i64(shape, std::vector<std::int64_t>(p, p + count)));
        }
    }
    return outputs;
}

}  // namespace

Result<std::vector<Tensor>> Plan::run(std::span<const TensorView> inputs, const RunOptions& options) const {
    if (!m_data) return fail("the model is not loaded");
    try {
        return run_plan(*m_data, inputs, options);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::size_t Plan::input_count() const { return m_data ? m_data->inputs.size() : 0; }

const std::vector<std::string>& Plan::output_names() const {
    static const std::vector<std::string> none;
    return m_data ? m_data->output_names : none;
}

std::size_t Plan::row_block_node_count() const { return m_data ? m_data->block_nodes : 0; }

std::size_t Plan::node_count() const { return m_data ? m_data->nodes.size() : 0; }

Result<Plan> plan_model(ModelGraph graph) {
    try {
        return plan_graph(std::move(graph), [](std::shared_ptr<const PlanData> data) { return Plan(std::move(data)); });
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<Plan> load_model(std::string_view bytes, std::span<const InputFact> facts) {
    Result<ModelGraph> graph;
    try {
        graph = parse_model(bytes);
    } catch (const std::exception& e) {
        return fail(std::string("the model file cannot be read: ") + e.what());
    }
    if (!graph) return fail(graph.error());
    for (std::size_t i = 0; i < facts.size(); ++i) {
        if (auto s = set_input_fact(*graph, i, facts[i]); !s) return fail(s.error());
    }
    return plan_model(std::move(*graph));
}

}  // namespace qf::onnx
