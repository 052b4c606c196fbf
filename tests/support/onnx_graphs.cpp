/*
 * Gathers the parts of a model in memory and turns them into a serialized ONNX protobuf, which can
 * then be loaded and run in one step. The chained builder calls only store what they are given, in
 * call order and without checking it, so a wrong graph shows up when it is loaded or run.
 * Everything is encoded in bytes(), which leaves the builder unchanged and can be called again
 * after more parts are added.
 */
#include "support/onnx_graphs.hpp"

#include <onnx/onnx_pb.h>

namespace qf::test {

namespace {

// The leading :: picks the protobuf types; plain onnx:: is the runner's own namespace. Values go
// into the typed lists, not raw_data, and their number is not compared with the shape. An empty
// shape writes no dims, which means a scalar.
void write_tensor(const onnx::Tensor& t, ::onnx::TensorProto& proto) {
    for (auto d : t.shape) proto.add_dims(d);
    if (t.type == onnx::ElementType::f32) {
        proto.set_data_type(::onnx::TensorProto::FLOAT);
        for (float v : t.f32) proto.add_float_data(v);
    } else {
        proto.set_data_type(::onnx::TensorProto::INT64);
        for (auto v : t.i64) proto.add_int64_data(v);
    }
}

// An attribute's type tag and its value field are separate in protobuf, so each branch sets both;
// a reader picks the field by the tag.
void write_attribute(const Attr& a, ::onnx::AttributeProto& proto) {
    using A = ::onnx::AttributeProto;
    proto.set_name(a.name);
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int64_t>) {
                proto.set_type(A::INT);
                proto.set_i(v);
            } else if constexpr (std::is_same_v<T, float>) {
                proto.set_type(A::FLOAT);
                proto.set_f(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                proto.set_type(A::STRING);
                proto.set_s(v);
            } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
                proto.set_type(A::INTS);
                for (auto x : v) proto.add_ints(x);
            } else if constexpr (std::is_same_v<T, std::vector<float>>) {
                proto.set_type(A::FLOATS);
                for (auto x : v) proto.add_floats(x);
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                proto.set_type(A::STRINGS);
                for (const auto& x : v) proto.add_strings(x);
            } else {
                // What remains is the tensor alternative. Another type added to the variant needs
                // its own branch above, or it ends up here.
                proto.set_type(A::TENSOR);
                write_tensor(v, *proto.mutable_t());
            }
        },
        a.value);
}

}  // namespace

GraphBuilder& GraphBuilder::input(std::string name, std::vector<DeclaredDim> dims) {
    m_inputs.emplace_back(std::move(name), std::move(dims));
    return *this;
}

GraphBuilder& GraphBuilder::output(std::string name) {
    m_outputs.push_back(std::move(name));
    return *this;
}

GraphBuilder& GraphBuilder::constant(std::string name, onnx::Tensor value) {
    m_constants.emplace_back(std::move(name), std::move(value));
    return *this;
}

GraphBuilder& GraphBuilder::node(std::string op, std::vector<std::string> inputs, std::vector<std::string> outputs,
                                 std::vector<Attr> attributes) {
    m_nodes.push_back({"", std::move(op), std::move(inputs), std::move(outputs), std::move(attributes)});
    return *this;
}

GraphBuilder& GraphBuilder::node_in_domain(std::string domain, std::string op, std::vector<std::string> inputs,
                                           std::vector<std::string> outputs) {
    m_nodes.push_back({std::move(domain), std::move(op), std::move(inputs), std::move(outputs), {}});
    return *this;
}

std::string GraphBuilder::bytes() const {
    ::onnx::ModelProto model;
    // From IR version 4 on, an initializer need not also be listed as a graph input. The constants
    // below are written only as initializers, so they rely on this.
    model.set_ir_version(8);
    auto* opset = model.add_opset_import();
    opset->set_domain("");
    opset->set_version(m_opset);
    auto* graph = model.mutable_graph();
    graph->set_name("test_graph");
    for (const auto& [name, dims] : m_inputs) {
        auto* in = graph->add_input();
        in->set_name(name);
        auto* tt = in->mutable_type()->mutable_tensor_type();
        // Every input is declared as float; the builder has no way to declare another element
        // type.
        tt->set_elem_type(::onnx::TensorProto::FLOAT);
        // Creating the shape even when there are no dims declares a scalar; leaving it out would
        // mean an unknown rank.
        auto* shape = tt->mutable_shape();
        for (const auto& d : dims) {
            auto* dim = shape->add_dim();
            // A number becomes a fixed size and a string a symbolic one: dims "N" and 3 give
            // dim_param "N" and dim_value 3.
            if (auto* size = std::get_if<std::int64_t>(&d)) dim->set_dim_value(*size);
            else dim->set_dim_param(std::get<std::string>(d));
        }
    }
    // Outputs carry only a name, with no type or shape.
    for (const auto& name : m_outputs) graph->add_output()->set_name(name);
    for (const auto& [name, value] : m_constants) {
        auto* init = graph->add_initializer();
        init->set_name(name);
        write_tensor(value, *init);
    }
    int index = 0;
    for (const auto& entry : m_nodes) {
        auto* n = graph->add_node();
        // The counter runs over all nodes, so two Add nodes in a row become Add_0 and Add_1 and
        // can be told apart by name.
        n->set_name(entry.op + "_" + std::to_string(index++));
        n->set_op_type(entry.op);
        if (!entry.domain.empty()) n->set_domain(entry.domain);
        for (const auto& i : entry.inputs) n->add_input(i);
        for (const auto& o : entry.outputs) n->add_output(o);
        for (const auto& a : entry.attributes) write_attribute(a, *n->add_attribute());
    }
    return model.SerializeAsString();
}

onnx::Tensor f32_tensor(onnx::Shape shape, std::vector<float> values) {
    return onnx::Tensor::of_f32(std::move(shape), std::move(values));
}

onnx::Tensor i64_tensor(std::vector<std::int64_t> values) {
    // The count is taken before the vector is moved from. Values 2, 3, 4 give the shape {3}.
    const auto n = static_cast<std::int64_t>(values.size());
    return onnx::Tensor::of_i64({n}, std::move(values));
}

Result<std::vector<onnx::Tensor>> run_graph(const std::string& bytes, const std::vector<onnx::TensorView>& inputs,
                                            const onnx::RunOptions& options) {
    // The prefix sets a model that fails to load apart from one that fails while running, whose
    // error is passed on as it is.
    const auto plan = TRY_PREFIXED("load: ", onnx::load_model(bytes, {}));
    return plan.run(inputs, options);
}

}  // namespace qf::test
