/*
 * Turns the bytes of an ONNX file into a ModelGraph and stops at the first thing the runner cannot
 * hold. parse_model decodes the protobuf message, then reads the operator set version, the
 * initializers, the inputs, the outputs and the nodes, using read_tensor, read_attribute and
 * read_dim for the parts. Initializers come before inputs because an input that shares a name with
 * one is left out of the inputs a run feeds. set_input_fact works on a graph parsed earlier and
 * overrides what the file says about one input.
 */
#include "onnx/graph.hpp"

#include <onnx/onnx_pb.h>

#include <climits>
#include <cstring>
#include <set>

namespace qf::onnx {

namespace {

// Kept as int so that they compare directly with the integer codes in data_type and elem_type.
constexpr int TYPE_FLOAT = ::onnx::TensorProto::FLOAT;
constexpr int TYPE_INT64 = ::onnx::TensorProto::INT64;

// Accepts values in either of the two places the format allows, the raw bytes or the typed list,
// and copies them out, so the Tensor does not depend on the protobuf message.
Result<Tensor> read_tensor(const ::onnx::TensorProto& proto) {
    const std::string label = proto.name().empty() ? std::string("a tensor") : "tensor '" + proto.name() + "'";
    if (proto.data_location() == ::onnx::TensorProto::EXTERNAL || proto.external_data_size() > 0) {
        return fail(label + " keeps its data outside the model file");
    }
    if (proto.has_segment()) return fail(label + " is split into segments");
    Shape shape(proto.dims().begin(), proto.dims().end());
    // The count comes from the dimensions alone; the stored data must then match it. Shape [2, 3]
    // in f32 needs 24 raw bytes or 6 entries in float_data.
    const auto n = static_cast<std::size_t>(TRY_PREFIXED(label + ": ", checked_element_count(shape)));
    const std::string& raw = proto.raw_data();
    switch (proto.data_type()) {
        // Sizes are checked before anything is allocated: the file holds the values it claims.
        case TYPE_FLOAT: {
            if (proto.has_raw_data() ? raw.size() != n * sizeof(float)
                                     : static_cast<std::size_t>(proto.float_data_size()) != n) {
                return fail(label + " holds the wrong number of values");
            }
            // For an empty tensor the pointers may be null, which memcpy does not allow even for 0
            // bytes, hence the test on raw below.
            std::vector<float> values(n);
            // The format is little-endian, as is every machine this program runs on.
            if (!proto.has_raw_data()) std::copy(proto.float_data().begin(), proto.float_data().end(), values.begin());
            else if (!raw.empty()) std::memcpy(values.data(), raw.data(), raw.size());
            return Tensor::of_f32(std::move(shape), std::move(values));
        }
        case TYPE_INT64: {
            if (proto.has_raw_data() ? raw.size() != n * sizeof(std::int64_t)
                                     : static_cast<std::size_t>(proto.int64_data_size()) != n) {
                return fail(label + " holds the wrong number of values");
            }
            std::vector<std::int64_t> values(n);
            if (!proto.has_raw_data()) std::copy(proto.int64_data().begin(), proto.int64_data().end(), values.begin());
            else if (!raw.empty()) std::memcpy(values.data(), raw.data(), raw.size());
            return Tensor::of_i64(std::move(shape), std::move(values));
        }
        default:
            return fail(label + " has element type " + std::to_string(proto.data_type()) +
                        ", which is not supported (only f32 and i64 are)");
    }
}

// The messages here begin with a verb, since parse_model puts the node and attribute names in
// front of them.
Result<AttributeValue> read_attribute(const ::onnx::AttributeProto& proto) {
    using A = ::onnx::AttributeProto;
    switch (proto.type()) {
        case A::INT: return AttributeValue(std::int64_t{proto.i()});
        case A::FLOAT: return AttributeValue(proto.f());
        case A::STRING: return AttributeValue(proto.s());
        case A::INTS: return AttributeValue(std::vector<std::int64_t>(proto.ints().begin(), proto.ints().end()));
        case A::FLOATS: return AttributeValue(std::vector<float>(proto.floats().begin(), proto.floats().end()));
        case A::STRINGS: return AttributeValue(std::vector<std::string>(proto.strings().begin(), proto.strings().end()));
        case A::TENSOR: {
            return AttributeValue(TRY(read_tensor(proto.t())));
        }
        case A::GRAPH:
        case A::GRAPHS: return fail("holds a subgraph, which is not supported");
        default: return fail("has kind " + std::to_string(proto.type()) + ", which is not supported");
    }
}

// A size wins over a name, and an empty name counts as none; a dimension with neither may have any
// size.
Dim read_dim(const ::onnx::TensorShapeProto::Dimension& dim) {
    if (dim.has_dim_value()) return Dim::fixed(dim.dim_value());
    if (dim.has_dim_param() && !dim.dim_param().empty()) return Dim::named(dim.dim_param());
    return Dim{};
}

}  // namespace

// The graph is returned only when everything was read, so a caller never sees a partly filled one.
Result<ModelGraph> parse_model(std::string_view bytes) {
    // ParseFromArray takes its length as an int, so a larger size would be cut by the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("the model file is too large");
    ::onnx::ModelProto proto;
    if (!proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return fail("the model file is damaged or not an ONNX model");
    }
    if (!proto.has_graph()) return fail("the model file holds no graph");

    ModelGraph graph;
    for (const auto& opset : proto.opset_import()) {
        // The empty domain and ai.onnx both name the standard operator set. If both are listed,
        // the later entry decides.
        if (opset.domain().empty() || opset.domain() == "ai.onnx") graph.opset = opset.version();
    }
    // 0 is the starting value, so it means that no import matched.
    if (graph.opset == 0) return fail("the model imports no standard operator set");

    const auto& g = proto.graph();
    graph.name = g.name();
    for (const auto& init : g.initializer()) {
        if (init.name().empty()) return fail("an initializer has no name");
        auto tensor = TRY(read_tensor(init));
        // emplace keeps the first tensor when the name exists and reports false, which makes a
        // duplicate an error.
        if (!graph.initializers.emplace(init.name(), std::move(tensor)).second) {
            return fail("initializer '" + init.name() + "' is defined twice");
        }
    }
    if (g.sparse_initializer_size() > 0) return fail("sparse initializers are not supported");

    std::set<std::string> input_names;
    for (const auto& in : g.input()) {
        if (graph.initializers.contains(in.name())) continue;  // a constant with a default, not fed by a run
        if (in.name().empty()) return fail("a graph input has no name");
        if (!input_names.insert(in.name()).second) return fail("graph input '" + in.name() + "' is listed twice");
        GraphInput input;
        input.name = in.name();
        // An input of another kind, such as a sequence, keeps element type 0 and no shape.
        if (in.type().has_tensor_type()) {
            const auto& tt = in.type().tensor_type();
            input.element_type = tt.elem_type();
            // has_shape tells an input of unknown rank from a scalar; both have an empty shape
            // list.
            if (tt.has_shape()) {
                input.has_shape = true;
                for (const auto& dim : tt.shape().dim()) input.shape.push_back(read_dim(dim));
            }
        }
        graph.inputs.push_back(std::move(input));
    }
    for (const auto& out : g.output()) {
        if (out.name().empty()) return fail("a graph output has no name");
        graph.outputs.push_back(out.name());
    }
    if (graph.outputs.empty()) return fail("the graph has no outputs");

    graph.nodes.reserve(static_cast<std::size_t>(g.node_size()));
    for (const auto& n : g.node()) {
        Node node;
        node.name = n.name();
        node.op_type = n.op_type();
        const std::string label = "node '" + n.name() + "' (" + n.op_type() + ")";
        // Kernels are later looked up by op_type alone, so an operator of another domain with a
        // standard name would be taken for the standard one.
        if (!n.domain().empty() && n.domain() != "ai.onnx") {
            return fail("unsupported operator " + n.domain() + "." + n.op_type() + " in " + label);
        }
        node.inputs.assign(n.input().begin(), n.input().end());
        node.outputs.assign(n.output().begin(), n.output().end());
        for (const auto& attr : n.attribute()) {
            // Such an attribute carries no value of its own: it stands for an argument of an
            // enclosing function.
            if (attr.has_ref_attr_name() && !attr.ref_attr_name().empty()) {
                return fail(label + ": attribute '" + attr.name() + "' refers to a function attribute");
            }
            auto value = TRY_PREFIXED(label + ": attribute '" + attr.name() + "' ", read_attribute(attr));
            if (!node.attributes.emplace(attr.name(), std::move(value)).second) {
                return fail(label + ": attribute '" + attr.name() + "' is given twice");
            }
        }
        graph.nodes.push_back(std::move(node));
    }
    return graph;
}

// Everything is checked before the graph is touched, so a failure leaves the input as it was.
Status set_input_fact(ModelGraph& graph, std::size_t position, InputFact fact) {
    if (position >= graph.inputs.size()) {
        return fail("the model has " + std::to_string(graph.inputs.size()) + " inputs; there is no input " +
                    std::to_string(position));
    }
    for (const Dim& dim : fact.shape) {
        // A named dimension passes whatever its size field holds, as Dim::named sets that to
        // UNKNOWN_DIM.
        if (dim.symbol.empty() && dim.size < 0) return fail("an input fact needs a size or a name for every dimension");
    }
    GraphInput& input = graph.inputs[position];
    input.element_type = TYPE_FLOAT;
    input.has_shape = true;
    input.shape = std::move(fact.shape);
    return {};
}

}  // namespace qf::onnx
