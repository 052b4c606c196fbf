/*
 * Turns a parsed model into constant plan data once, then computes it for given inputs as often as
 * asked. Planning numbers the values, orders the nodes, makes their kernels, folds constants,
 * drops what no output needs and moves the nodes that treat rows independently to the front; each
 * step reads what earlier ones wrote. A run infers shapes again from the real input sizes, lays
 * the buffers that outlive a block in one arena, lets threads work through the front nodes block
 * by block and then computes the rest on the calling thread. Shapes, memory and offsets are
 * vectors parallel to PlanData::values, so a value's id finds its entry in each.
 */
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

// One value of the graph; its id is its position in PlanData::values, and nodes refer to it by
// that id.
struct PlanValue {
    std::string name;
    ElementType type = ElementType::f32;
    Shape shape;  // as planned: UNKNOWN_DIM where the inputs of a run decide
    // Set for initializers and for the outputs of folded nodes; null for what a run feeds or
    // computes.
    std::shared_ptr<const Tensor> constant;
    // -1 when the value is not a graph input.
    int input = -1;      // position among the graph inputs
    bool row = false;    // axis 0 runs along the rows of the row input
    // A local value gets no place in the run's arena: each block worker keeps its own copy, which
    // the next block overwrites.
    bool local = false;  // exists only inside a row block
};

struct PlanNode {
    std::string label;
    // Several block workers call the same kernel at once, so it is held const and gets its working
    // memory from the caller.
    std::shared_ptr<const Kernel> kernel;
    std::vector<int> inputs;   // -1: omitted
    std::vector<int> outputs;  // -1: omitted
};

// All a run needs to know of the model. Runs read it and keep what changes in a RunState of their
// own.
struct PlanData {
    std::vector<PlanValue> values;
    std::vector<PlanNode> nodes;  // the row-block nodes first, each part in graph order
    // Nodes [0, block_nodes) run over row blocks, the others after them over whole values.
    std::size_t block_nodes = 0;
    // A node right after the blocks that reads their rows in order (a recurrence); it starts
    // on the calling thread while the blocks are still being computed. -1: none.
    int streamed_node = -1;
    std::vector<int> inputs;
    // The declared dimensions, symbols included, parallel to `inputs`; check_inputs holds the real
    // shapes against them.
    std::vector<std::vector<Dim>> input_dims;
    std::vector<int> outputs;
    std::vector<std::string> output_names;
    // A value id, not an input position; a run takes its row count from this value's axis 0. -1
    // when no input has a leading symbol, and then no node runs in blocks.
    int row_input = -1;
};

namespace {

constexpr int FLOAT_TYPE_CODE = 1;
// The operator forms the kernels implement (axes, pads and shapes as inputs) hold from 13 on.
constexpr std::int64_t MIN_OPSET = 13;
constexpr std::int64_t MAX_OPSET = 18;
constexpr std::size_t ALIGN_BYTES = 64;

std::size_t element_bytes(ElementType type) { return type == ElementType::f32 ? sizeof(float) : sizeof(std::int64_t); }

// Rounds up to a multiple of ALIGN_BYTES: 0 stays 0, 64 stays 64, and 100 gives 163 / 64 * 64 =
// 128. Offsets summed from such sizes stay aligned.
std::size_t aligned(std::size_t bytes) { return (bytes + ALIGN_BYTES - 1) / ALIGN_BYTES * ALIGN_BYTES; }

// Every buffer of a run starts on a 64-byte boundary, so the vector kernels walk it the same
// way in every run and on every thread: results never depend on where memory lands.
struct AlignedFree {
    // Memory from the aligned form of new[] has to go back through delete[] with the same
    // alignment.
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{ALIGN_BYTES}); }
};
using AlignedBytes = std::unique_ptr<std::byte[], AlignedFree>;

// The memory is not initialised, so a kernel has to write each element of its outputs. Throws
// std::bad_alloc, which compute_blocks and Plan::run turn into an error text.
AlignedBytes aligned_bytes(std::size_t bytes) {
    return AlignedBytes(static_cast<std::byte*>(::operator new[](std::max<std::size_t>(bytes, 1), std::align_val_t{ALIGN_BYTES})));
}

// A tensor's values as the untyped memory of a TensorRef; a run only ever reads the constants.
void* tensor_memory(const Tensor& t) {
    // TensorRef has one untyped pointer for inputs and outputs alike, hence the const_cast.
    // Writing through it to a constant would change the plan for every later run; fold writes
    // through it too, but to tensors it has just made.
    return t.type == ElementType::f32 ? static_cast<void*>(const_cast<float*>(t.f32.data()))
                                      : static_cast<void*>(const_cast<std::int64_t*>(t.i64.data()));
}

// The index stands in for a missing name: an unnamed Add at position 2 becomes "node #2 (Add)".
std::string node_label(const Node& node, std::size_t index) {
    const std::string name = node.name.empty() ? "#" + std::to_string(index) : "'" + node.name + "'";
    return "node " + name + " (" + node.op_type + ")";
}

// With `shapes` null the planned shapes are used; a run passes its own, where each dimension is
// known. The constant pointers lead to the tensors themselves, not to the PlanValue entries, so
// they stay valid when `values` grows.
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
        // Buffers are made for every output the operator has, even those the node does not list,
        // because run expects them. The checked count fails before an oversized allocation is
        // tried.
        const auto count = static_cast<std::size_t>(TRY(checked_element_count(out_infos[i].shape)));
        outs[i].type = out_infos[i].type;
        outs[i].shape = out_infos[i].shape;
        if (outs[i].type == ElementType::f32) outs[i].f32.resize(count);
        else outs[i].i64.resize(count);
    }
    // run is never called on a view, so the values are copied from input 0 while the shape stays
    // the inferred one. Copying both vectors spares a test of the element type.
    if (kernel.is_view()) {
        outs[0].f32 = in[0].constant->f32;
        outs[0].i64 = in[0].constant->i64;
    } else {
        std::vector<TensorRef> in_refs(in.size()), out_refs(outs.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            // An omitted input keeps a default TensorRef, whose data is null.
            if (!in[i].present) continue;
            const Tensor* t = in[i].constant;
            in_refs[i] = {t->type, t->shape, tensor_memory(*t)};
        }
        for (std::size_t i = 0; i < outs.size(); ++i) {
            out_refs[i] = {outs[i].type, outs[i].shape, tensor_memory(outs[i])};
        }
        std::vector<float> scratch(kernel.scratch_floats(in_refs, out_refs));
        TRY(kernel.run(in_refs, out_refs, scratch.data()));
    }
    std::vector<std::shared_ptr<const Tensor>> result;
    for (auto& t : outs) result.push_back(std::make_shared<const Tensor>(std::move(t)));
    return result;
}

// A model being planned: the plan's data so far and its values by name.
struct Planning {
    std::shared_ptr<PlanData> data = std::make_shared<PlanData>();
    std::map<std::string, int> ids;

    // Appends a value and points the name at it, replacing any earlier entry of that name, so
    // callers check for duplicates where they matter. The append may move the vector: a reference
    // from value() must not be held across this call.
    int add_value(const std::string& name) {
        data->values.push_back(PlanValue{});
        data->values.back().name = name;
        const int id = static_cast<int>(data->values.size() - 1);
        ids[name] = id;
        return id;
    }
    PlanValue& value(int id) { return data->values[static_cast<std::size_t>(id)]; }
};

// Which values each node reads and writes, and who waits for whom.
struct NodeLinks {
    // All four vectors are indexed by the node's position in the graph, not by its place in the
    // final order.
    std::vector<std::vector<int>> inputs, outputs;  // per node; -1: omitted
    std::vector<int> waiting;                      // per node: inputs another node makes
    std::vector<std::vector<int>> consumers;       // per node: the nodes that read its outputs
};

// A node as planning goes: its kernel, and whether it was folded or runs over row blocks.
struct Working {
    // The list of these is in dependency order from make_kernels on, and the later steps rely on
    // that. The kernel has a single owner here so that it can be split or moved into the plan.
    std::string label;
    std::unique_ptr<Kernel> kernel;
    std::vector<int> inputs, outputs;
    bool folded = false;
    bool blocked = false;
};

// The initializers are constants from the start.
void add_initializers(ModelGraph& graph, Planning& p) {
    for (auto& [name, tensor] : graph.initializers) {
        const int v = p.add_value(name);
        p.value(v).type = tensor.type;
        p.value(v).shape = tensor.shape;
        // The tensor is moved out of the graph, so its type and shape are read first.
        p.value(v).constant = std::make_shared<const Tensor>(std::move(tensor));
    }
}

// The inputs, f32 with a shape; those whose axis 0 is the first input's leading symbol are rows.
Status add_inputs(const ModelGraph& graph, Planning& p) {
    PlanData& data = *p.data;
    // Taken from the first input that has a leading symbol, which need not be input 0. With shapes
    // [1, 80], [T, 40] and [T, 2] the symbol is T, the last two inputs are rows and the second
    // becomes row_input.
    std::string row_symbol;
    for (std::size_t i = 0; i < graph.inputs.size(); ++i) {
        const GraphInput& in = graph.inputs[i];
        if (in.element_type != FLOAT_TYPE_CODE) return fail("input '" + in.name + "' is not f32");
        if (!in.has_shape) return fail("input '" + in.name + "' has no shape");
        Shape shape, fixed;
        // `shape` keeps every axis, `fixed` just the known sizes, so that unknown ones do not
        // disturb the product: [T, 80, 3] is planned as [UNKNOWN_DIM, 80, 3] and checked as 80 * 3
        // = 240.
        for (const Dim& d : in.shape) {
            if (d.is_fixed() && d.size < 0) return fail("input '" + in.name + "' has a negative dimension");
            shape.push_back(d.is_fixed() ? d.size : UNKNOWN_DIM);
            if (d.is_fixed()) fixed.push_back(d.size);
        }
        // No run could feed more, and sizes past the limit would overflow the shape arithmetic.
        TRY_PREFIXED("input '" + in.name + "': ", checked_element_count(fixed));
        const int v = p.add_value(in.name);
        p.value(v).input = static_cast<int>(i);
        p.value(v).shape = std::move(shape);
        data.inputs.push_back(v);
        data.input_dims.push_back(in.shape);
        if (row_symbol.empty() && !in.shape.empty() && !in.shape[0].symbol.empty()) row_symbol = in.shape[0].symbol;
    }
    for (std::size_t i = 0; i < graph.inputs.size(); ++i) {
        const auto& dims = graph.inputs[i].shape;
        if (!row_symbol.empty() && !dims.empty() && dims[0].symbol == row_symbol) {
            const int v = data.inputs[i];
            p.value(v).row = true;
            // One row input is enough to give the row count: the others share its symbol, and
            // check_inputs refuses a run where one symbol has two sizes.
            if (data.row_input < 0) data.row_input = v;
        }
    }
    return {};
}

// Every value is defined once: by an initializer, an input or one node output.
Result<NodeLinks> link_nodes(const ModelGraph& graph, Planning& p) {
    const std::size_t node_count = graph.nodes.size();
    NodeLinks links;
    links.inputs.resize(node_count);
    links.outputs.resize(node_count);
    // All outputs are registered before any input is looked up, so a node may read a value that a
    // later node in the file makes.
    for (std::size_t n = 0; n < node_count; ++n) {
        for (const std::string& name : graph.nodes[n].outputs) {
            if (name.empty()) {
                links.outputs[n].push_back(-1);
                continue;
            }
            // Initializers and graph inputs are already in `ids`, so an output that reuses one of
            // their names is caught here as well.
            if (p.ids.contains(name)) return fail("value '" + name + "' is defined more than once");
            links.outputs[n].push_back(p.add_value(name));
        }
    }
    // Sized once all values are known; initializers and graph inputs keep -1, as no node has to
    // run for them.
    std::vector<int> producer(p.data->values.size(), -1);
    for (std::size_t n = 0; n < node_count; ++n) {
        for (int v : links.outputs[n]) {
            if (v >= 0) producer[static_cast<std::size_t>(v)] = static_cast<int>(n);
        }
    }
    links.waiting.assign(node_count, 0);
    links.consumers.resize(node_count);
    for (std::size_t n = 0; n < node_count; ++n) {
        for (const std::string& name : graph.nodes[n].inputs) {
            if (name.empty()) {
                links.inputs[n].push_back(-1);
                continue;
            }
            auto it = p.ids.find(name);
            if (it == p.ids.end()) {
                return fail(node_label(graph.nodes[n], n) + " reads '" + name + "', which nothing defines");
            }
            links.inputs[n].push_back(it->second);
            const int producing = producer[static_cast<std::size_t>(it->second)];
            // A node that reads the same value twice is counted twice here and also listed twice
            // among the consumers, so node_order brings its count to 0 exactly once, after both.
            if (producing >= 0) {
                ++links.waiting[n];
                links.consumers[static_cast<std::size_t>(producing)].push_back(static_cast<int>(n));
            }
        }
    }
    return links;
}

// A fixed order: the file's order wherever the dependencies allow it.
Result<std::vector<int>> node_order(NodeLinks& links) {
    const std::size_t node_count = links.waiting.size();
    // The smallest index among the ready nodes goes first, which makes the order the same each
    // time. If node 0 reads what node 2 makes and node 1 reads graph inputs only, the order is 1,
    // 2, 0. The counts in links.waiting are used up on the way.
    std::priority_queue<int, std::vector<int>, std::greater<>> ready;
    for (std::size_t n = 0; n < node_count; ++n) {
        if (links.waiting[n] == 0) ready.push(static_cast<int>(n));
    }
    std::vector<int> order;
    while (!ready.empty()) {
        const int n = ready.top();
        ready.pop();
        order.push_back(n);
        for (int c : links.consumers[static_cast<std::size_t>(n)]) {
            if (--links.waiting[static_cast<std::size_t>(c)] == 0) ready.push(c);
        }
    }
    // Nodes on a cycle, and those that depend on one, never come down to 0 and so are missing from
    // the order.
    if (order.size() != node_count) return fail("the graph has a cycle");
    return order;
}

// The graph outputs, each a defined value.
Status add_outputs(const ModelGraph& graph, Planning& p) {
    for (const std::string& name : graph.outputs) {
        auto it = p.ids.find(name);
        if (it == p.ids.end()) return fail("graph output '" + name + "' is not defined");
        // The value may also be a graph input or an initializer; run_plan copies those out just
        // like computed ones.
        p.data->outputs.push_back(it->second);
        p.data->output_names.push_back(name);
    }
    return {};
}

// Kernels, types and shapes in order; nodes on constants only are computed now.
Result<std::vector<Working>> make_kernels(const ModelGraph& graph, const std::vector<int>& order,
                                          const NodeLinks& links, Planning& p) {
    std::vector<Working> work;
    for (int n : order) {
        const Node& node = graph.nodes[static_cast<std::size_t>(n)];
        Working w;
        w.label = node_label(node, static_cast<std::size_t>(n));
        w.inputs = links.inputs[static_cast<std::size_t>(n)];
        w.outputs = links.outputs[static_cast<std::size_t>(n)];
        // The nodes before this one have already written their types, shapes and folded constants,
        // so a chain of nodes on constants folds link by link, and a kernel that needs a constant
        // shape or axis can get one that an earlier node computed.
        const auto infos = infos_of(p.data->values, w.inputs, nullptr);
        w.kernel = TRY_PREFIXED(w.label + ": ", make_kernel(node, infos, graph.opset));
        const auto out_infos = TRY_PREFIXED(w.label + ": ", w.kernel->infer(infos));
        // A node may list fewer outputs than the operator has, but not more: out_infos and the
        // folded tensors are indexed by output position below.
        if (w.outputs.size() > out_infos.size()) {
            return fail(w.label + ": lists " + std::to_string(w.outputs.size()) + " outputs; the operator has " +
                        std::to_string(out_infos.size()));
        }
        for (std::size_t i = 0; i < w.outputs.size(); ++i) {
            if (w.outputs[i] < 0) continue;
            PlanValue& v = p.value(w.outputs[i]);
            v.type = out_infos[i].type;
            v.shape = out_infos[i].shape;
        }
        // An omitted input does not count against folding, and a node without inputs passes as
        // well, so it is computed here once instead of in every run.
        const bool all_constant = std::all_of(infos.begin(), infos.end(), [](const ValueInfo& v) {
            return !v.present || v.constant != nullptr;
        });
        if (all_constant) {
            const auto folded = TRY_PREFIXED(w.label + ": ", fold(*w.kernel, infos, out_infos));
            for (std::size_t i = 0; i < w.outputs.size(); ++i) {
                if (w.outputs[i] >= 0) p.value(w.outputs[i]).constant = folded[i];
            }
            // The node stays in the list, but needed_nodes never keeps it, as its results are now
            // constants.
            w.folded = true;
        }
        work.push_back(std::move(w));
    }
    return work;
}

// Only what the outputs need is computed: which of the nodes in `work` to keep.
std::vector<bool> needed_nodes(const std::vector<Working>& work, const PlanData& data) {
    std::vector<bool> needed(data.values.size(), false);
    for (int v : data.outputs) needed[static_cast<std::size_t>(v)] = true;
    std::vector<bool> keep(work.size(), false);
    // Going backwards meets every reader of a value before the node that makes it, so by the time
    // a node is looked at, its outputs are already marked if anything kept reads them.
    for (std::size_t i = work.size(); i-- > 0;) {
        const Working& w = work[i];
        // Skipping before the inputs are marked matters: what only a folded node reads must not
        // count as needed.
        if (w.folded) continue;
        if (std::none_of(w.outputs.begin(), w.outputs.end(), [&](int v) { return v >= 0 && needed[static_cast<std::size_t>(v)]; })) {
            continue;
        }
        keep[i] = true;
        for (int v : w.inputs) {
            if (v >= 0) needed[static_cast<std::size_t>(v)] = true;
        }
    }
    return keep;
}

// Row blocks: nodes whose output rows depend only on the same rows of their inputs.
Result<std::vector<Working>> plan_row_blocks(std::vector<Working> work, const std::vector<bool>& keep, Planning& p) {
    std::vector<Working> planned;
    // Runs in dependency order, because a node counts as a row node through the `row` flags that
    // earlier nodes set on their outputs. One node that mixes rows ends the chain, since its
    // outputs stay unflagged.
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (!keep[i]) continue;
        Working& w = work[i];
        const auto infos = infos_of(p.data->values, w.inputs, nullptr);
        std::vector<bool> flags(w.inputs.size(), false);
        // keeps_rows may be asked only when every input is a row value, a constant or omitted.
        // Rows times a constant matrix qualify; rows plus a value computed from all rows do not,
        // since that value is not ready while blocks run.
        bool any_row = false, others_constant = true;
        std::size_t row_count = 0;
        for (std::size_t k = 0; k < w.inputs.size(); ++k) {
            if (w.inputs[k] < 0) continue;
            const PlanValue& v = p.value(w.inputs[k]);
            flags[k] = v.row;
            if (v.row) {
                any_row = true;
                ++row_count;
            } else if (!v.constant) {
                others_constant = false;
            }
        }
        // A block node has exactly one output and it is present, so the code for blocks uses its
        // output ids without testing for -1.
        const std::size_t present_outputs =
            static_cast<std::size_t>(std::count_if(w.outputs.begin(), w.outputs.end(), [](int v) { return v >= 0; }));
        if (any_row && others_constant && w.outputs.size() == 1 && present_outputs == 1 &&
            w.kernel->keeps_rows(infos, flags)) {
            w.blocked = true;
            p.value(w.outputs[0]).row = true;
            planned.push_back(std::move(w));
            continue;
        }
        // The head is given input 0 alone, so that must be the one row input. The other inputs go
        // to the tail and need not be constant.
        if (!flags.empty() && flags[0] && row_count == 1) {
            if (auto split = w.kernel->split_row_head()) {
                // This value joins head and tail. Apostrophes are added until the name is free,
                // because add_value would take over an existing name.
                std::string name = w.label + " projection";
                while (p.ids.contains(name)) name += "'";
                // This may move the vector of values; `infos` stays usable because it holds copies
                // and pointers to tensors.
                const int head_out = p.add_value(name);
                const auto head_infos = TRY_PREFIXED(w.label + ": ", split->head->infer(std::vector<ValueInfo>{infos[0]}));
                p.value(head_out).type = head_infos[0].type;
                p.value(head_out).shape = head_infos[0].shape;
                p.value(head_out).row = true;
                Working head;
                // Both halves keep the label of the node, so an error in either names what the
                // model contains.
                head.label = w.label;
                head.kernel = std::move(split->head);
                head.inputs = {w.inputs[0]};
                head.outputs = {head_out};
                head.blocked = true;
                // The tail is not blocked and its outputs are not marked as rows. A node that
                // reads them therefore has an input that is neither row nor constant and cannot
                // join the blocks.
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
    return planned;
}

// Values made in a block stay in the block unless something outside reads them.
void mark_block_locals(const std::vector<Working>& planned, PlanData& data) {
    auto& values = data.values;
    // Every block output is first taken as local, then the flag is cleared wherever a reader
    // outside is found: nodes after the blocks, the graph outputs and views. Clearing it on
    // constants and graph inputs changes nothing.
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
    for (int v : data.outputs) values[static_cast<std::size_t>(v)].local = false;
    // Backwards, so that a chain of views is followed to its end: if C views B, B views A and C is
    // read outside, C clears B and then B clears A. Otherwise C would point into a worker's buffer
    // that the next block overwrites.
    for (std::size_t i = planned.size(); i-- > 0;) {
        // A view read outside the blocks needs its source outside too.
        const Working& w = planned[i];
        if (w.blocked && w.kernel->is_view() && !values[static_cast<std::size_t>(w.outputs[0])].local) {
            values[static_cast<std::size_t>(w.inputs[0])].local = false;
        }
    }
}

// The row-block nodes first, then the rest, each part in graph order; the first node after
// the blocks streams their rows if it reads them in order and nothing else the blocks make.
void place_nodes(std::vector<Working>& planned, PlanData& data) {
    const auto& values = data.values;
    // Moving the block nodes forward breaks no dependency: they read constants, graph inputs and
    // the outputs of other block nodes, and their order among themselves is kept.
    for (int pass = 0; pass < 2; ++pass) {
        for (Working& w : planned) {
            if (w.blocked != (pass == 0)) continue;
            data.nodes.push_back(PlanNode{w.label, std::shared_ptr<const Kernel>(std::move(w.kernel)), w.inputs, w.outputs});
            if (pass == 0) ++data.block_nodes;
        }
    }
    if (data.block_nodes > 0 && data.block_nodes < data.nodes.size()) {
        const PlanNode& next = data.nodes[data.block_nodes];
        // The streamed node starts while blocks are still being computed, so each input after the
        // first must have its data beforehand: omitted, constant or fed by the caller.
        auto ready_before_blocks = [&](int v) {
            return v < 0 || values[static_cast<std::size_t>(v)].constant || values[static_cast<std::size_t>(v)].input >= 0;
        };
        // Input 0 has to come from the blocks; a graph input is complete from the start and needs
        // no waiting. As its reader is outside the blocks, mark_block_locals has made it
        // non-local, so its rows appear in the arena in place.
        const bool reads_block_rows = !next.inputs.empty() && next.inputs[0] >= 0 &&
                                      values[static_cast<std::size_t>(next.inputs[0])].row &&
                                      values[static_cast<std::size_t>(next.inputs[0])].input < 0;
        // reads_block_rows comes before all_of because it also makes sure there is an input 0 to
        // step past.
        if (next.kernel->streams_rows() && reads_block_rows &&
            std::all_of(next.inputs.begin() + 1, next.inputs.end(), ready_before_blocks)) {
            data.streamed_node = static_cast<int>(data.block_nodes);
        }
    }
}

// The graph is taken by value because add_initializers moves the tensors out of it.
Result<Plan> plan_graph(ModelGraph graph, const std::function<Plan(std::shared_ptr<const PlanData>)>& make) {
    if (graph.opset < MIN_OPSET || graph.opset > MAX_OPSET) {
        return fail("operator set " + std::to_string(graph.opset) + " is not supported (" + std::to_string(MIN_OPSET) +
                    " to " + std::to_string(MAX_OPSET) + " are)");
    }
    Planning p;
    add_initializers(graph, p);
    TRY(add_inputs(graph, p));
    auto links = TRY(link_nodes(graph, p));
    const auto order = TRY(node_order(links));
    // Has to follow link_nodes, which registers the names of node outputs, and precede
    // needed_nodes, which works back from data.outputs.
    TRY(add_outputs(graph, p));
    auto work = TRY(make_kernels(graph, order, links, p));
    const auto keep = needed_nodes(work, *p.data);
    auto planned = TRY(plan_row_blocks(std::move(work), keep, p));
    mark_block_locals(planned, *p.data);
    place_nodes(planned, *p.data);
    return make(std::move(p.data));
}

// ---- runs ----

struct RunState {
    // The vectors are indexed by value id. The memory is not owned here: an entry points at a
    // constant, at the caller's input or into the run's arena, and stays null for block-local
    // values.
    const PlanData& plan;
    std::vector<Shape> shapes;
    std::vector<void*> memory;
};

Status check_inputs(const PlanData& d, std::span<const TensorView> inputs, std::vector<Shape>& shapes) {
    if (inputs.size() != d.inputs.size()) {
        return fail("the model takes " + std::to_string(d.inputs.size()) + " inputs, not " + std::to_string(inputs.size()));
    }
    // The size each symbol had where it was first met. If T is 120 in one input and 119 in a later
    // one, the run fails, which also keeps all row inputs equally long.
    std::map<std::string, std::int64_t> symbols;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const PlanValue& v = d.values[static_cast<std::size_t>(d.inputs[i])];
        const auto& dims = d.input_dims[i];
        const Shape& shape = inputs[i].shape;
        const std::string label = "input '" + v.name + "'";
        // The number of axes is settled first, as the loop below indexes the shape by the declared
        // axes.
        if (shape.size() != dims.size()) {
            return fail(label + " must have " + std::to_string(dims.size()) + " dimensions, not " + std::to_string(shape.size()));
        }
        const auto count = TRY_PREFIXED(label + ": ", checked_element_count(shape));
        // Kernels see a pointer and a shape but no buffer length, so a shape larger than the data
        // would make them read past its end.
        if (static_cast<std::size_t>(count) != inputs[i].values.size()) {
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

// Fills in output shapes for nodes [begin, end). The shapes of inputs, constants and earlier nodes
// must already be in `shapes`, since infos_of takes them from there and not from the plan.
Status infer_nodes(const PlanData& d, std::size_t begin, std::size_t end, std::vector<Shape>& shapes) {
    for (std::size_t n = begin; n < end; ++n) {
        const PlanNode& node = d.nodes[n];
        auto outs = TRY_PREFIXED(node.label + ": ", node.kernel->infer(infos_of(d.values, node.inputs, &shapes)));
        for (std::size_t i = 0; i < node.outputs.size(); ++i) {
            if (node.outputs[i] < 0) continue;
            // The code that sizes buffers later uses the unchecked element_count, so an oversized
            // shape has to be stopped here.
            TRY_PREFIXED(node.label + ": ", checked_element_count(outs[i].shape));
            shapes[static_cast<std::size_t>(node.outputs[i])] = std::move(outs[i].shape);
        }
    }
    return {};
}

// The refs hold spans into `shapes`, so it must outlive them and stay unchanged meanwhile. An
// omitted value gets a default ref with null data.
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

// Holds the first error of a run for all its threads, and tells them to stop.
class ErrorSlot {
public:
    void set(std::string text) {
        {
            auto slot = m_text.lock();
            // Later errors are dropped.
            if (!*slot) *slot = std::move(text);
        }
        // Stored after the text, so a thread that sees the flag also finds the text in place.
        m_failed.store(true, std::memory_order_release);
    }
    // Read by workers between steps without taking the lock.
    [[nodiscard]] bool failed() const { return m_failed.load(std::memory_order_acquire); }
    // Returns a copy and leaves the text where it is; empty when nothing failed.
    [[nodiscard]] std::optional<std::string> take() { return m_text.copy(); }

private:
    Guarded<std::optional<std::string>> m_text;
    std::atomic<bool> m_failed{false};
};

// Which blocks are done; a streamed node reads the rows of the finished leading blocks.
class BlockFeed final : public RowFeed {
public:
    BlockFeed(std::int64_t rows, std::int64_t block, std::int64_t blocks)
        : m_rows(rows), m_block(block) {
        auto progress = m_progress.lock();
        progress->done.assign(static_cast<std::size_t>(blocks), false);
    }

    // Called by the workers in whatever order their blocks end. The prefix moves over a block only
    // when all before it are done, because the reader takes rows in order.
    void finished(std::int64_t k) {
        {
            auto p = m_progress.lock();
            p->done[static_cast<std::size_t>(k)] = true;
            while (p->prefix < p->done.size() && p->done[p->prefix]) ++p->prefix;
        }
        // Notified after the lock is released, so the woken thread does not have to wait for it
        // again.
        m_progress.notify_all();
    }
    // Without this wake-up a streamed node would wait forever for rows that a failed run no longer
    // makes.
    void abandon() {
        auto progress = m_progress.lock();
        progress->abandoned = true;
        m_progress.notify_all();
    }
    // `rows` must not exceed the row count of the run: ready never gets past that, and the wait
    // would end only if the run failed. After a failure the answer is -1 even when enough rows are
    // there.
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
    // The cap is for a short last block. With 10 rows in blocks of 4, finishing block 0 gives 4;
    // block 2 next still gives 4; then block 1 makes the prefix 3 and the result min(10, 12) = 10.
    std::int64_t ready(const Progress& p) const {
        return std::min(m_rows, static_cast<std::int64_t>(p.prefix) * m_block);
    }

    const std::int64_t m_rows, m_block;
    Guarded<Progress> m_progress;
};

using StreamedRun = std::function<Status(RowFeed&)>;

// How a run's rows fall into blocks and what computing a block needs.
struct BlockPlan {
    std::int64_t rows = 0, block = 0, blocks = 0;
    std::int64_t first_size = 0;                // every block but the last
    // Indexed by value id. Blocks come in at most two sizes, so two rounds of shape inference
    // serve them all.
    std::vector<Shape> first_shapes, last_shapes;
    std::vector<std::size_t> row_bytes;         // per value outside the blocks; 0: not a row value
    std::vector<std::size_t> offset;            // per block-local value, in a block's own buffer
    std::size_t local_bytes = 0, scratch_floats = 0;
};

// The blocks as they are computed: the next one to take, the first error, which are done.
struct BlockProgress {
    explicit BlockProgress(const BlockPlan& plan) : feed(plan.rows, plan.block, plan.blocks) {}
    // Each worker takes a block by adding 1; the count may run past the number of blocks, which a
    // worker reads as nothing left.
    std::atomic<std::int64_t> next{0};
    ErrorSlot error;
    BlockFeed feed;
};

// Bytes per row of every value that lives outside the blocks.
std::vector<std::size_t> row_bytes_outside(const RunState& state, std::int64_t rows) {
    const PlanData& d = state.plan;
    std::vector<std::size_t> row_bytes(d.values.size(), 0);
    for (std::size_t v = 0; v < d.values.size(); ++v) {
        if (d.values[v].row && !d.values[v].local) {
            // `rows` must not be 0; run_blocks returns before that case gets here. An f32 value of
            // shape [100, 80] has 8000 / 100 * 4 = 320 bytes per row. A value with no elements
            // gets 0 and its pointer is not moved, which is harmless as there is nothing to read.
            row_bytes[v] = static_cast<std::size_t>(element_count(state.shapes[v]) / rows) * element_bytes(d.values[v].type);
        }
    }
    return row_bytes;
}

// Shapes inside a block of `size` rows.
Result<std::vector<Shape>> block_shapes(const RunState& state, std::int64_t size) {
    const PlanData& d = state.plan;
    std::vector<Shape> shapes = state.shapes;
    for (std::size_t v = 0; v < d.values.size(); ++v) {
        // Only the row inputs are cut by hand; inference carries the smaller size on to the
        // outputs of the block nodes.
        if (d.values[v].row && d.values[v].input >= 0) shapes[v][0] = size;
    }
    TRY(infer_nodes(d, 0, d.block_nodes, shapes));
    for (std::size_t n = 0; n < d.block_nodes; ++n) {
        for (int o : d.nodes[n].outputs) {
            const Shape& full = state.shapes[static_cast<std::size_t>(o)];
            const Shape& part = shapes[static_cast<std::size_t>(o)];
            // Tests what keeps_rows promised: if the whole value is [100, 80], a block of 32 rows
            // has to give [32, 80]. Any other shape would put the block's rows in the wrong place
            // in the full buffer.
            if (part.empty() || part[0] != size || !std::equal(part.begin() + 1, part.end(), full.begin() + 1, full.end())) {
                return fail(d.nodes[n].label + ": rows are not independent");
            }
        }
    }
    return shapes;
}

// One layout of block-local buffers and scratch, sized for the largest block.
void lay_out_blocks(const PlanData& d, BlockPlan& plan) {
    plan.offset.assign(d.values.size(), 0);
    // Nothing is allocated yet, so kernels get null data here, for constants too, and have to work
    // out their scratch from types and shapes.
    std::vector<void*> no_memory(d.values.size(), nullptr);
    for (std::size_t n = 0; n < d.block_nodes; ++n) {
        const PlanNode& node = d.nodes[n];
        // Both sizes are asked and the larger answer is kept, so nothing rests on a full block
        // needing the most scratch.
        for (const auto* shapes : {&plan.first_shapes, &plan.last_shapes}) {
            plan.scratch_floats = std::max(plan.scratch_floats,
                                           node.kernel->scratch_floats(refs_of(d, node.inputs, *shapes, no_memory),
                                                                       refs_of(d, node.outputs, *shapes, no_memory)));
        }
        // A view uses the memory of its source and takes no space of its own.
        if (node.kernel->is_view()) continue;
        for (int o : node.outputs) {
            const auto v = static_cast<std::size_t>(o);
            if (!d.values[v].local) continue;
            // Each local value has a range to itself. Two of 100 and 40 bytes get the offsets 0
            // and 128, and local_bytes ends at 192.
            plan.offset[v] = plan.local_bytes;
            const std::int64_t count = std::max(element_count(plan.first_shapes[v]), element_count(plan.last_shapes[v]));
            plan.local_bytes += aligned(static_cast<std::size_t>(count) * element_bytes(d.values[v].type));
        }
    }
}

// One block worker: takes the next block and runs the row-block nodes over it, until no block
// is left or one failed.
void compute_blocks(const RunState& state, const BlockPlan& plan, BlockProgress& progress) {
    const PlanData& d = state.plan;
    ErrorSlot& error = progress.error;
    // Exceptions are turned into errors here so that the end of the function is reached and a
    // waiting streamed node is released.
    try {
        AlignedBytes local = aligned_bytes(plan.local_bytes);
        AlignedBytes scratch_bytes = aligned_bytes(plan.scratch_floats * sizeof(float));
        auto* scratch = reinterpret_cast<float*>(scratch_bytes.get());
        // A copy for this worker, since it points the entries at the rows of its current block.
        std::vector<void*> memory = state.memory;
        while (!error.failed()) {
            // No two workers get the same block, so their writes into the shared buffers fall on
            // different rows.
            const std::int64_t k = progress.next.fetch_add(1);
            if (k >= plan.blocks) break;
            const std::int64_t r0 = k * plan.block;
            // The last block takes what is left: with 10 rows in blocks of 4, block 2 starts at
            // row 8 and has 2.
            const std::int64_t size = std::min(plan.block, plan.rows - r0);
            const std::vector<Shape>& shapes = size == plan.first_size ? plan.first_shapes : plan.last_shapes;
            for (std::size_t v = 0; v < d.values.size(); ++v) {
                // Values outside the blocks are written and read in place: with 320 bytes per row,
                // a block that starts at row 64 begins 20480 bytes into the buffer. Constants have
                // 0 here and stay whole.
                if (plan.row_bytes[v] > 0) {
                    memory[v] = static_cast<std::byte*>(state.memory[v]) + static_cast<std::size_t>(r0) * plan.row_bytes[v];
                }
            }
            for (std::size_t n = 0; n < d.block_nodes && !error.failed(); ++n) {
                const PlanNode& node = d.nodes[n];
                for (int o : node.outputs) {
                    const auto v = static_cast<std::size_t>(o);
                    // The source's entry already points at this block, because its node ran
                    // earlier or it is a graph input.
                    if (node.kernel->is_view()) memory[v] = memory[static_cast<std::size_t>(node.inputs[0])];
                    else if (d.values[v].local) memory[v] = local.get() + plan.offset[v];
                }
                auto s = node.kernel->run(refs_of(d, node.inputs, shapes, memory), refs_of(d, node.outputs, shapes, memory),
                                          scratch);
                if (!s) error.set(node.label + ": " + s.error());
            }
            // Reported after the last node has written its rows, since the streamed node may read
            // them at once. After an error the block is not counted.
            if (!error.failed()) progress.feed.finished(k);
        }
    } catch (const std::bad_alloc&) {
        error.set("out of memory");
    } catch (const std::exception& e) {
        error.set(e.what());
    }
    if (error.failed()) progress.feed.abandon();
}

// Runs the row-block nodes over every block of rows on up to `threads` threads. With a
// streamed node, the calling thread runs it while the other threads compute the blocks.
Status run_blocks(RunState& state, const RunOptions& options, const StreamedRun& streamed) {
    const PlanData& d = state.plan;
    const std::int64_t rows = d.row_input >= 0 ? state.shapes[static_cast<std::size_t>(d.row_input)][0] : 0;
    if (rows == 0 || d.block_nodes == 0) {
        // A streamed node is planned only together with block nodes, so this is the case of 0
        // rows. The node still has outputs to write, and its feed answers wait_for(0) at once with
        // 0.
        if (!streamed) return {};
        BlockFeed nothing_to_wait_for(rows, 1, 0);
        return streamed(nothing_to_wait_for);
    }
    BlockPlan plan;
    plan.rows = rows;
    // A block_rows of 0 counts as 1, which keeps the division below defined.
    plan.block = std::max<std::int64_t>(1, options.block_rows);
    // Rounded up: 10 rows in blocks of 4 give 13 / 4 = 3 blocks, first_size 4 and last_size 10 - 2
    // * 4 = 2. With fewer rows than a block holds there is one block, and both sizes equal the row
    // count.
    plan.blocks = (rows + plan.block - 1) / plan.block;
    plan.first_size = std::min(plan.block, rows);
    const std::int64_t last_size = rows - (plan.blocks - 1) * plan.block;
    plan.row_bytes = row_bytes_outside(state, rows);
    plan.first_shapes = TRY(block_shapes(state, plan.first_size));
    plan.last_shapes = TRY(block_shapes(state, last_size));
    lay_out_blocks(d, plan);

    BlockProgress progress(plan);
    ErrorSlot& error = progress.error;
    auto worker = [&] { compute_blocks(state, plan, progress); };
    // 0 asks for one thread per hardware thread, and a count the system cannot tell becomes 1.
    // With 4 wanted and 10 blocks, 3 helpers start either way; with 2 blocks, a streamed node gets
    // 2 helpers, while without one a single helper joins the calling thread.
    const unsigned wanted = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    // With a streamed node the calling thread is busy with it, so every block worker is a new thread.
    const std::int64_t helpers = streamed && wanted > 1 ? std::min<std::int64_t>(wanted - 1, plan.blocks)
                                                        : std::min<std::int64_t>(wanted, plan.blocks) - 1;
    std::vector<ThreadHandle> threads;
    for (std::int64_t w = 0; w < helpers; ++w) {
        auto handle = spawn_thread({}, worker);
        if (!handle) break;  // fewer threads only make the run slower
        threads.push_back(std::move(*handle));
    }
    // The node may run alongside only if some other thread computes blocks; otherwise it would
    // wait for rows that nobody makes. If no helper could be started, the calling thread computes
    // the blocks first and runs the node afterwards.
    const bool overlap = streamed && !threads.empty() && wanted > 1;
    if (overlap) {
        // If a block failed, the streamed node just learned that no more rows come, so the block's
        // own text is kept. An error set here makes the workers stop at their next check.
        if (auto s = streamed(progress.feed); !s && !error.failed()) error.set(s.error());
    } else {
        worker();
    }
    // Joined on failure as well, because the workers refer to `plan` and `progress` on this stack.
    for (auto& t : threads) {
        if (auto s = t.join(); !s) error.set(s.error());
    }
    if (auto text = error.take()) return fail(*text);
    // All blocks are finished by now, so the feed lets the node read straight through.
    if (streamed && !overlap) return streamed(progress.feed);
    return {};
}

Result<std::vector<Tensor>> run_plan(const PlanData& d, std::span<const TensorView> inputs, const RunOptions& options) {
    RunState state{d, std::vector<Shape>(d.values.size()), std::vector<void*>(d.values.size(), nullptr)};
    TRY(check_inputs(d, inputs, state.shapes));
    // The shapes of constants have to be in place before infer_nodes, which looks up every input
    // shape in the state.
    for (std::size_t v = 0; v < d.values.size(); ++v) {
        const PlanValue& value = d.values[v];
        if (!value.constant) continue;
        state.shapes[v] = value.constant->shape;
        state.memory[v] = tensor_memory(*value.constant);
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // The caller's memory is used without a copy; kernels read their inputs through it and
        // must not write there.
        state.memory[static_cast<std::size_t>(d.inputs[i])] = const_cast<float*>(inputs[i].values.data());
    }
    TRY(infer_nodes(d, 0, d.nodes.size(), state.shapes));

    // Every buffer of the run, sized once.
    std::size_t arena_bytes = 0;
    std::vector<std::size_t> offset(d.values.size(), 0);
    for (const PlanNode& node : d.nodes) {
        // Views and block-local values take no space in the arena. No range is given to two
        // values, so the streamed node can write its outputs while blocks are still being
        // computed.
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
            // A second pass, as the arena's address is needed first. Node order makes sure that
            // the source of a view has its pointer before the view copies it, along chains of
            // views too.
            state.memory[v] = node.kernel->is_view() ? state.memory[static_cast<std::size_t>(node.inputs[0])] : arena.get() + offset[v];
        }
    }

    // The nodes after the blocks run on the calling thread, one after the other: one scratch.
    std::size_t scratch_floats = 0;
    // The streamed node lies in this range as well and shares this scratch; block workers have
    // their own.
    for (std::size_t n = d.block_nodes; n < d.nodes.size(); ++n) {
        const PlanNode& node = d.nodes[n];
        scratch_floats = std::max(scratch_floats, node.kernel->scratch_floats(refs_of(d, node.inputs, state.shapes, state.memory),
                                                                              refs_of(d, node.outputs, state.shapes, state.memory)));
    }
    AlignedBytes scratch_bytes = aligned_bytes(scratch_floats * sizeof(float));
    auto* scratch = reinterpret_cast<float*>(scratch_bytes.get());

    // Stays empty without a streamed node, which run_blocks tests for. The references it captures
    // hold because it is called only inside run_blocks.
    StreamedRun streamed;
    if (d.streamed_node >= 0) {
        streamed = [&](RowFeed& feed) -> Status {
            const PlanNode& node = d.nodes[static_cast<std::size_t>(d.streamed_node)];
            TRY_PREFIXED(node.label + ": ",
                         node.kernel->run_streaming(refs_of(d, node.inputs, state.shapes, state.memory),
                                                    refs_of(d, node.outputs, state.shapes, state.memory), scratch, feed));
            return {};
        };
    }
    TRY(run_blocks(state, options, streamed));

    for (std::size_t n = d.block_nodes; n < d.nodes.size(); ++n) {
        const PlanNode& node = d.nodes[n];
        // A view has nothing to compute, and the streamed node has already run inside run_blocks.
        if (node.kernel->is_view() || static_cast<int>(n) == d.streamed_node) continue;
        TRY_PREFIXED(node.label + ": ", node.kernel->run(refs_of(d, node.inputs, state.shapes, state.memory),
                                                         refs_of(d, node.outputs, state.shapes, state.memory), scratch));
    }

    std::vector<Tensor> outputs;
    // Outputs are copied because the arena is freed on return; for the same reason an output that
    // is a constant or an input does not tie the result to the plan or the caller's memory.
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
    // A Plan without data gives an error here, and its counts and output names below come out as 0
    // and empty.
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
    // A lasting empty list, so that a reference can be returned even without data.
    static const std::vector<std::string> none;
    return m_data ? m_data->output_names : none;
}

// A node that was split counts here with its head; its tail belongs to the nodes after the blocks.
std::size_t Plan::row_block_node_count() const { return m_data ? m_data->block_nodes : 0; }

// Counts what a run goes through, views included: folded and unneeded nodes are gone and a split
// node counts twice, so it can differ from the number in the model.
std::size_t Plan::node_count() const { return m_data ? m_data->nodes.size() : 0; }

// Planning allocates and folds constants, so exceptions are turned into error results here as
// Plan::run does for runs.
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
        // Only exceptions from parsing get this prefix; an error that parse_model returns is
        // passed on as it is.
        return fail(std::string("the model file cannot be read: ") + e.what());
    }
    if (!graph) return fail(graph.error());
    // The facts go by input position and have to be set before planning, which derives the shapes
    // from them. Inputs beyond the last fact stay as the model declares them.
    for (std::size_t i = 0; i < facts.size(); ++i) {
        TRY(set_input_fact(*graph, i, facts[i]));
    }
    return plan_model(std::move(*graph));
}

}  // namespace qf::onnx
