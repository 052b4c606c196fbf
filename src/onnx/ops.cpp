/*
 * Turns one ONNX node into a Kernel that works out output shapes and computes values. make_kernel
 * finds the operator in a table of factories; the factory checks attributes, input count and
 * types, reads constant inputs and builds the kernel from them. After that infer maps input shapes
 * to output shapes, where a dimension may still be UNKNOWN_DIM, while run works on concrete
 * shapes, with scratch memory sized by scratch_floats. Both are const, so a kernel keeps no state
 * between runs. The Conv and LSTM kernels point into constant tensors owned elsewhere, which must
 * outlive them.
 */
#include "onnx/ops.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>

namespace qf::onnx {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ColMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;

// ---- attributes and constant inputs ----

class Attributes {
public:
    // Keeps a reference to the node, so the object must not outlive it; the factories use it only
    // while they build a kernel. The set of known names serves check_known alone, and the getters
    // do not consult it.
    Attributes(const Node& node, std::set<std::string> known) : m_node(node), m_known(std::move(known)) {}

    // Fails on the first attribute outside the known set, so that a setting the kernel would
    // ignore stops the build instead of quietly changing results.
    [[nodiscard]] Status check_known() const {
        for (const auto& [name, value] : m_node.attributes) {
            if (!m_known.contains(name)) return fail("attribute '" + name + "' is not supported");
        }
        return {};
    }
    [[nodiscard]] bool has(const std::string& name) const { return m_node.attributes.contains(name); }

    // The fallback stands in only for an absent attribute. One that is present with another kind,
    // such as a float, is an error and is not converted. The other getters follow the same rule.
    [[nodiscard]] Result<std::int64_t> integer(const std::string& name, std::int64_t fallback) const {
        auto it = m_node.attributes.find(name);
        if (it == m_node.attributes.end()) return fallback;
        if (auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
        return fail("attribute '" + name + "' must be an integer");
    }
    [[nodiscard]] Result<std::vector<std::int64_t>> integers(const std::string& name,
                                                             std::vector<std::int64_t> fallback) const {
        auto it = m_node.attributes.find(name);
        if (it == m_node.attributes.end()) return fallback;
        if (auto* v = std::get_if<std::vector<std::int64_t>>(&it->second)) return *v;
        return fail("attribute '" + name + "' must be a list of integers");
    }
    [[nodiscard]] Result<std::string> text(const std::string& name, std::string fallback) const {
        auto it = m_node.attributes.find(name);
        if (it == m_node.attributes.end()) return fallback;
        if (auto* v = std::get_if<std::string>(&it->second)) return *v;
        return fail("attribute '" + name + "' must be a string");
    }
    // Takes no fallback: an absent list comes back empty, which make_lstm reads as the default
    // activations.
    [[nodiscard]] Result<std::vector<std::string>> texts(const std::string& name) const {
        auto it = m_node.attributes.find(name);
        if (it == m_node.attributes.end()) return std::vector<std::string>{};
        if (auto* v = std::get_if<std::vector<std::string>>(&it->second)) return *v;
        return fail("attribute '" + name + "' must be a list of strings");
    }

private:
    const Node& m_node;
    std::set<std::string> m_known;
};

// Checks the length of the list and the presence of the first min inputs. Later inputs may be
// listed and still be absent, so a factory asks present() before it reads one. With 3 to 5 inputs
// allowed, a list of four whose last is absent passes.
Status check_input_count(std::span<const ValueInfo> inputs, std::size_t min, std::size_t max) {
    if (inputs.size() < min || inputs.size() > max) {
        return fail(min == max ? "takes " + std::to_string(min) + " inputs, not " + std::to_string(inputs.size())
                               : "takes " + std::to_string(min) + " to " + std::to_string(max) + " inputs, not " +
                                     std::to_string(inputs.size()));
    }
    for (std::size_t i = 0; i < min; ++i) {
        if (!inputs[i].present) return fail("input " + std::to_string(i) + " is required");
    }
    return {};
}

// Covers both ways to omit an optional input: a list that ends before position i and an entry
// marked absent. The bounds test must come first, as a span does not check its index.
bool present(std::span<const ValueInfo> inputs, std::size_t i) { return i < inputs.size() && inputs[i].present; }

// A constant i64 input of rank 0 or 1, such as axes, pads, starts or a shape.
Result<std::vector<std::int64_t>> constant_integers(std::span<const ValueInfo> inputs, std::size_t i,
                                                    const char* what) {
    // The index is not checked here. Callers have established it through check_input_count or
    // present().
    const ValueInfo& v = inputs[i];
    if (!v.constant) return fail(std::string(what) + " must be a constant");
    if (v.constant->type != ElementType::i64) return fail(std::string(what) + " must be i64");
    if (v.constant->shape.size() > 1) return fail(std::string(what) + " must be a list");
    return v.constant->i64;
}

// Goes by the number of values and not by the rank, so shapes [], [1] and [1, 1] are all accepted.
Result<float> constant_scalar(std::span<const ValueInfo> inputs, std::size_t i, const char* what) {
    const ValueInfo& v = inputs[i];
    if (!v.constant) return fail(std::string(what) + " must be a constant");
    if (v.constant->type != ElementType::f32 || v.constant->f32.size() != 1) {
        return fail(std::string(what) + " must be one f32 value");
    }
    return v.constant->f32[0];
}

// An absent input passes, so a factory can call this for required and optional positions alike.
Status require_f32(std::span<const ValueInfo> inputs, std::size_t i) {
    if (present(inputs, i) && inputs[i].type != ElementType::f32) {
        return fail("input " + std::to_string(i) + " must be f32, not " + element_type_name(inputs[i].type));
    }
    return {};
}

// Turns an axis counted from the end into one counted from the front. For rank 3 the range is -3
// to 2, and -1 gives 2. A scalar has no axis, so with rank 0 every value fails. Callers use the
// result as a vector index without a further check.
Result<std::int64_t> normalize_axis(std::int64_t axis, std::int64_t rank) {
    if (axis < -rank || axis >= rank) {
        return fail("axis " + std::to_string(axis) + " is outside a tensor of rank " + std::to_string(rank));
    }
    return axis < 0 ? axis + rank : axis;
}

// Row-major strides in elements: shape [2, 3, 4] gives {12, 4, 1}. The loop runs from the back, as
// each stride is built from the one after it, and leaves ranks 0 and 1 as they are.
std::vector<std::int64_t> strides_of(std::span<const std::int64_t> shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    return strides;
}

// Calls f(index) for every index of all axes but the last, in row-major order; the
// caller walks the last axis. Nothing is called for an empty tensor.
template <class F>
void for_each_outer(std::span<const std::int64_t> shape, F&& f) {
    // The sizes are tested up front because the loop below calls f once before it compares an
    // index with its size. The last axis is included, so callers get no call for an empty row
    // either.
    for (std::int64_t d : shape) {
        if (d == 0) return;
    }
    // A scalar has no last axis to walk and gets no call. The kernels that use this function
    // therefore handle rank 0 themselves first.
    if (shape.empty()) return;
    std::vector<std::int64_t> index(shape.size() - 1, 0);
    while (true) {
        f(index.data());
        // Counts like an odometer: the last outer axis advances, and one that reaches its size
        // goes back to 0 and carries to the axis before it. Shape [2, 2, 5] gives (0,0), (0,1),
        // (1,0), (1,1); the carry out of axis 0 ends the walk.
        std::size_t axis = index.size();
        while (axis > 0) {
            --axis;
            if (++index[axis] < shape[axis]) break;
            index[axis] = 0;
            if (axis == 0) return;
        }
        // With rank 1 there is no outer axis: f has been called once for the single row, and the
        // carry loop had nothing to do.
        if (index.empty()) return;
    }
}

// Keeps each part of a scratch area on a 64-byte boundary: the vector kernels then sum in
// the same order whatever the addresses, so results do not depend on where memory lands.
std::int64_t padded_floats(std::int64_t n) { return (n + 15) / 16 * 16; }

// Sets the type and shape only; the other fields of ValueInfo keep their defaults.
ValueInfo info_of(ElementType type, Shape shape) {
    ValueInfo v;
    v.type = type;
    v.shape = std::move(shape);
    return v;
}

// Tells shapes whose element count can be computed from those where that must wait.
bool any_unknown(std::span<const std::int64_t> shape) {
    return std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d == UNKNOWN_DIM; });
}

// ---- views: Identity, Reshape, Squeeze, Unsqueeze ----

class IdentityKernel final : public Kernel {
public:
    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        return std::vector<ValueInfo>{info_of(in[0].type, in[0].shape)};
    }
    // Writes nothing, so the output has to share the input's storage, which is_view announces to
    // the caller. Reshape, Squeeze and Unsqueeze do the same: they change the shape and leave the
    // values in their order.
    Status run(std::span<const TensorRef>, std::span<const TensorRef>, float*) const override { return {}; }
    bool is_view() const override { return true; }
    // Here and in the kernels below the answer is true only where row i of the output, counted
    // along axis 0, depends on row i of the inputs marked in rows and on no other row of them.
    bool keeps_rows(std::span<const ValueInfo>, const std::vector<bool>& rows) const override { return rows[0]; }
};

// Gives the input a constant target shape. In the target, 0 copies the input dimension at the same
// position, unless allow_zero makes it a real zero, and -1 takes whatever is left over.
// make_reshape has made sure that there is at most one -1 and no lower value.
class ReshapeKernel final : public Kernel {
public:
    ReshapeKernel(std::vector<std::int64_t> shape, bool allow_zero) : m_shape(std::move(shape)), m_allow_zero(allow_zero) {}

    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        const Shape& from = in[0].shape;
        // The entries start at 0, and the one marked by infer_at stays so for now. That is why it
        // is taken out before the others are multiplied.
        Shape out(m_shape.size());
        int infer_at = -1;
        bool unknown = any_unknown(from);
        for (std::size_t i = 0; i < m_shape.size(); ++i) {
            std::int64_t d = m_shape[i];
            if (d == 0 && !m_allow_zero) {
                if (i >= from.size()) return fail("shape copies dimension " + std::to_string(i) + ", which the input lacks");
                out[i] = from[i];
            } else if (d == -1) {
                infer_at = static_cast<int>(i);
            } else {
                out[i] = d;
            }
        }
        // With an unknown input dimension the counts cannot be compared, so the shape is passed on
        // as far as it is known. An input [?, 4] with target [-1, 8] gives [?, 8], and with target
        // [0, 2, 2] it gives [?, 2, 2].
        if (unknown) {
            if (infer_at >= 0) out[static_cast<std::size_t>(infer_at)] = UNKNOWN_DIM;
            return std::vector<ValueInfo>{info_of(in[0].type, std::move(out))};
        }
        // Counted with checks: the shape's values come from the file, and a product that wrapped
        // around could match the input's count.
        auto total = TRY(checked_element_count(from));
        // For [2, 3, 4] and target [0, -1], out is [2, 0] at this point. Without the open entry
        // the rest is 2, and 24 / 2 makes the result [2, 12]. A rest of 0 is refused before it is
        // used as a divisor, and a remainder means that no whole size fits.
        if (infer_at >= 0) {
            Shape known = out;
            known.erase(known.begin() + infer_at);
            auto rest = checked_element_count(known);
            if (!rest || *rest == 0 || total % *rest != 0) {
                return fail("cannot reshape " + shape_text(from) + " to " + shape_text(m_shape));
            }
            out[static_cast<std::size_t>(infer_at)] = total / *rest;
        }
        // For a target without -1 this is the only comparison of counts: [2, 3] to [4, 2] has 6
        // values against 8 and fails.
        auto count = checked_element_count(out);
        if (!count || *count != total) return fail("cannot reshape " + shape_text(from) + " to " + shape_text(out));
        return std::vector<ValueInfo>{info_of(in[0].type, std::move(out))};
    }
    Status run(std::span<const TensorRef>, std::span<const TensorRef>, float*) const override { return {}; }
    bool is_view() const override { return true; }
    // A leading 0 copies axis 0, and as the total count is the same, each row keeps its own
    // values: [5, 6] with target [0, 2, 3] divides each row of 6 in place. A target that writes
    // the row count as a number gets no, even if it is equal.
    bool keeps_rows(std::span<const ValueInfo>, const std::vector<bool>& rows) const override {
        return rows[0] && !m_shape.empty() && m_shape[0] == 0 && !m_allow_zero;
    }

private:
    std::vector<std::int64_t> m_shape;
    bool m_allow_zero;
};

// Removes dimensions of size 1: the named axes, or each one of that size when no axes were given.
// Having no axes differs from having an empty list, which removes nothing.
class SqueezeKernel final : public Kernel {
public:
    explicit SqueezeKernel(std::optional<std::vector<std::int64_t>> axes) : m_axes(std::move(axes)) {}

    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        const Shape& from = in[0].shape;
        const auto rank = static_cast<std::int64_t>(from.size());
        std::vector<bool> drop(from.size(), false);
        if (m_axes) {
            for (std::int64_t a : *m_axes) {
                // Duplicates are looked for after normalizing, so that 0 and -3 count as the same
                // axis of a rank 3 input.
                const auto k = static_cast<std::size_t>(TRY(normalize_axis(a, rank)));
                if (drop[k]) return fail("axis " + std::to_string(a) + " is given twice");
                // A named axis of unknown size is let through and dropped here, as its size cannot
                // be compared yet.
                if (from[k] != 1 && from[k] != UNKNOWN_DIM) {
                    return fail("cannot squeeze axis " + std::to_string(a) + " of " + shape_text(from));
                }
                drop[k] = true;
            }
        } else {
            // Whether an unknown dimension is 1 would decide the rank of the output, so no shape
            // can be given at all.
            if (any_unknown(from)) return fail("without axes the input shape must be known while planning");
            for (std::size_t k = 0; k < from.size(); ++k) drop[k] = from[k] == 1;
        }
        Shape out;
        for (std::size_t k = 0; k < from.size(); ++k) {
            if (!drop[k]) out.push_back(from[k]);
        }
        return std::vector<ValueInfo>{info_of(in[0].type, std::move(out))};
    }
    Status run(std::span<const TensorRef>, std::span<const TensorRef>, float*) const override { return {}; }
    bool is_view() const override { return true; }
    // Dropping axis 0 would turn axis 1 into the rows. Without a list of axes the answer is no,
    // since the sizes then decide which axes go. Axis 0 may also be written as -rank, so both
    // forms are tested.
    bool keeps_rows(std::span<const ValueInfo> in, const std::vector<bool>& rows) const override {
        if (!rows[0] || !m_axes) return false;
        const auto rank = static_cast<std::int64_t>(in[0].shape.size());
        return std::none_of(m_axes->begin(), m_axes->end(), [&](std::int64_t a) { return a == 0 || a == -rank; });
    }

private:
    std::optional<std::vector<std::int64_t>> m_axes;
};

// Inserts dimensions of size 1. The axes are positions in the output: input [3, 4] with axes {0,
// -1} has output rank 4, marks positions 0 and 3 and becomes [1, 3, 4, 1].
class UnsqueezeKernel final : public Kernel {
public:
    explicit UnsqueezeKernel(std::vector<std::int64_t> axes) : m_axes(std::move(axes)) {}

    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        const Shape& from = in[0].shape;
        const auto rank = static_cast<std::int64_t>(from.size() + m_axes.size());
        std::vector<bool> added(static_cast<std::size_t>(rank), false);
        for (std::int64_t a : m_axes) {
            const auto k = static_cast<std::size_t>(TRY(normalize_axis(a, rank)));
            if (added[k]) return fail("axis " + std::to_string(a) + " is given twice");
            added[k] = true;
        }
        Shape out;
        std::size_t next = 0;
        // No position is marked twice, so exactly from.size() positions are unmarked and next
        // never runs past the input shape.
        for (std::size_t k = 0; k < added.size(); ++k) out.push_back(added[k] ? 1 : from[next++]);
        return std::vector<ValueInfo>{info_of(in[0].type, std::move(out))};
    }
    Status run(std::span<const TensorRef>, std::span<const TensorRef>, float*) const override { return {}; }
    bool is_view() const override { return true; }
    // The rank is that of the output, as in infer. A new axis 0 would have size 1 and gather all
    // rows into one.
    bool keeps_rows(std::span<const ValueInfo> in, const std::vector<bool>& rows) const override {
        const auto rank = static_cast<std::int64_t>(in[0].shape.size() + m_axes.size());
        return rows[0] &&
               std::none_of(m_axes.begin(), m_axes.end(), [&](std::int64_t a) { return a == 0 || a == -rank; });
    }

private:
    std::vector<std::int64_t> m_axes;
};

// ---- Constant ----

class ConstantKernel final : public Kernel {
public:
    // Owns its tensor, so the kernel does not need the node once it is built.
    explicit ConstantKernel(Tensor value) : m_value(std::move(value)) {}

    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo>) const override {
        return std::vector<ValueInfo>{info_of(m_value.type, m_value.shape)};
    }
    // The value is written out on each run, so the output is an ordinary tensor with storage of
    // its own. Its size matches because infer reported the shape of the same tensor.
    Status run(std::span<const TensorRef>, std::span<const TensorRef> out, float*) const override {
        if (m_value.type == ElementType::f32) {
            std::copy(m_value.f32.begin(), m_value.f32.end(), out[0].f32());
        } else {
            std::copy(m_value.i64.begin(), m_value.i64.end(), out[0].i64());
        }
        return {};
    }

private:
    Tensor m_value;
};

// ---- element-wise ----

enum class UnaryOp { relu, sigmoid, sqrt };

// Serves the three operators that work on one value at a time. Element i of the output depends on
// element i of the input alone, so the shape passes through and rows are kept. The factory has
// already required an f32 input.
class UnaryKernel final : public Kernel {
public:
    explicit UnaryKernel(UnaryOp op) : m_op(op) {}

    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        return std::vector<ValueInfo>{info_of(ElementType::f32, in[0].shape)};
    }
    Status run(std::span<const TensorRef> in, std::span<const TensorRef> out, float*) const override {
        const auto n = out[0].count();
        // The maps lay Eigen arrays over the tensors' own memory without copying, so assigning to
        // y writes the output directly.
        Eigen::Map<const Eigen::ArrayXf> x(in[0].f32(), n);
        Eigen::Map<Eigen::ArrayXf> y(out[0].f32(), n);
        switch (m_op) {
            case UnaryOp::relu: {
                const float* src = in[0].f32();
                float* dst = out[0].f32();
                for (std::int64_t i = 0; i < n; ++i) dst[i] = src[i] < 0.0f ? 0.0f : src[i];  // NaN stays NaN
                break;
            }
            case UnaryOp::sigmoid: y = x.logistic(); break;
            case UnaryOp::sqrt: y = x.sqrt(); break;
        }
        return {};
    }
    bool keeps_rows(std::span<const ValueInfo>, const std::vector<bool>& rows) const override { return rows[0]; }

private:
    UnaryOp m_op;
};

enum class BinaryOp { add, mul, pow };

// Lines the two shapes up at their last axes and reads missing leading axes as 1, so [4, 1, 3]
// with [5, 3] gives [4, 5, 3]. Sizes that differ must have a 1 or an unknown on one side.
Result<Shape> broadcast_shapes(const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        const std::int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const std::int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        // The tests for 1 come before those for unknown. Unknown against 1 stays unknown, while
        // unknown against 5 becomes 5, because only 1 or 5 could match there.
        if (da == db) out[i] = da;
        else if (da == 1) out[i] = db;
        else if (db == 1) out[i] = da;
        else if (da == UNKNOWN_DIM) out[i] = db;
        else if (db == UNKNOWN_DIM) out[i] = da;
        else return fail("cannot broadcast " + shape_text(a) + " with " + shape_text(b));
    }
    return out;
}

// Strides of `shape` read as a tensor of `out_rank` dimensions broadcast to `out`.
std::vector<std::int64_t> broadcast_strides(std::span<const std::int64_t> shape, std::span<const std::int64_t> out) {
    std::vector<std::int64_t> own = strides_of(shape);
    std::vector<std::int64_t> strides(out.size(), 0);
    // A stride of 0 makes a walk along an axis read the same value again. Shape [5, 1] broadcast
    // to [4, 5, 3] gets {0, 1, 0}: the missing leading axis and the axis of size 1 both stay in
    // place.
    const std::size_t offset = out.size() - shape.size();
    for (std::size_t i = 0; i < shape.size(); ++i) strides[offset + i] = shape[i] == 1 ? 0 : own[i];
    return strides;
}

// Add, Mul and Pow on two f32 tensors. run chooses a path by element counts: full inputs are
// combined value by value, a single right-hand value is applied to the whole left tensor, and the
// rest, a single left-hand value included, goes through the slower index walk.
class BinaryKernel final : public Kernel {
public:
    explicit BinaryKernel(BinaryOp op) : m_op(op) {}

    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        auto shape = TRY(broadcast_shapes(in[0].shape, in[1].shape));
        return std::vector<ValueInfo>{info_of(ElementType::f32, std::move(shape))};
    }

    Status run(std::span<const TensorRef> in, std::span<const TensorRef> out, float*) const override {
        const float* a = in[0].f32();
        const float* b = in[1].f32();
        float* y = out[0].f32();
        const auto n = out[0].count();
        const auto na = in[0].count();
        const auto nb = in[1].count();
        // For an output that has values, an input with the same count had no axis stretched. Its
        // values are then in output order even if its rank is lower, as with [3] against [1, 3].
        if (na == n && nb == n) {
            apply_dense(a, b, y, n);
        } else if (na == n && nb == 1) {
            apply_scalar_right(a, b[0], y, n);
        } else {
            apply_broadcast(in[0], in[1], out[0]);
        }
        return {};
    }

    // A marked input must have the full rank, or its axis 0 would line up with a later axis of the
    // output. An unmarked one must have a lower rank or size 1 on axis 0, so that each row meets
    // the same values. For rows of shape [100, 8], constants [8] and [1, 8] pass and [100, 8] does
    // not.
    bool keeps_rows(std::span<const ValueInfo> in, const std::vector<bool>& rows) const override {
        const std::size_t rank = std::max(in[0].shape.size(), in[1].shape.size());
        bool any = false;
        for (std::size_t i = 0; i < 2; ++i) {
            if (rows[i]) {
                if (in[i].shape.size() != rank) return false;
                any = true;
            } else if (in[i].shape.size() == rank && in[i].shape[0] != 1) {
                return false;  // a constant that differs from row to row
            }
        }
        return any;
    }

private:
    // One value at a time, for the broadcast path, where the operands are not laid out side by
    // side in memory.
    float apply(float a, float b) const {
        switch (m_op) {
            case BinaryOp::add: return a + b;
            case BinaryOp::mul: return a * b;
            case BinaryOp::pow: return std::pow(a, b);
        }
        // The three enumerators all return above; this only gives the function a value on the
        // remaining path.
        return 0.0f;
    }

    void apply_dense(const float* a, const float* b, float* y, std::int64_t n) const {
        Eigen::Map<const Eigen::ArrayXf> xa(a, n), xb(b, n);
        Eigen::Map<Eigen::ArrayXf> xy(y, n);
        switch (m_op) {
            case BinaryOp::add: xy = xa + xb; break;
            case BinaryOp::mul: xy = xa * xb; break;
            case BinaryOp::pow:
                for (std::int64_t i = 0; i < n; ++i) y[i] = std::pow(a[i], b[i]);
                break;
        }
    }

    // Only the right operand may be the scalar. Swapping the operands would do for Add and Mul but
    // not for Pow, where 2 to the 3 is 8 and 3 to the 2 is 9.
    void apply_scalar_right(const float* a, float b, float* y, std::int64_t n) const {
        Eigen::Map<const Eigen::ArrayXf> xa(a, n);
        Eigen::Map<Eigen::ArrayXf> xy(y, n);
        if (m_op == BinaryOp::add) {
            xy = xa + b;
        } else if (m_op == BinaryOp::mul) {
            xy = xa * b;
        } else if (b == 2.0f) {
            xy = xa.square();  // x * x is the correctly rounded square, as pow gives
        } else {
            for (std::int64_t i = 0; i < n; ++i) y[i] = std::pow(a[i], b);
        }
    }

    void apply_broadcast(const TensorRef& a, const TensorRef& b, const TensorRef& y) const {
        const auto& shape = y.shape;
        // for_each_outer makes no call for rank 0, so a scalar output is written directly.
        if (shape.empty()) {
            y.f32()[0] = apply(a.f32()[0], b.f32()[0]);
            return;
        }
        const auto sa = broadcast_strides(a.shape, shape);
        const auto sb = broadcast_strides(b.shape, shape);
        const std::size_t last = shape.size() - 1;
        const std::int64_t inner = shape[last];
        const float* pa = a.f32();
        const float* pb = b.f32();
        float* py = y.f32();
        // The outer indices come in row-major order, so the output is filled from front to back
        // and needs no strides; only the two inputs do.
        std::int64_t written = 0;
        for_each_outer(shape, [&](const std::int64_t* index) {
            std::int64_t oa = 0, ob = 0;
            // The outer axes give each input's offset for the row, and the last axis is then
            // walked with its own stride. For [2, 1] with [1, 3], sa is {1, 0} and sb is {0, 1}:
            // row 1 reads a[1] three times and b[0] to b[2].
            for (std::size_t k = 0; k < last; ++k) {
                oa += index[k] * sa[k];
                ob += index[k] * sb[k];
            }
            for (std::int64_t j = 0; j < inner; ++j) {
                py[written++] = apply(pa[oa + j * sa[last]], pb[ob + j * sb[last]]);
            }
        });
    }

    BinaryOp m_op;
};

// ---- layout: Transpose, Slice, Pad ----

template <class T>
T* typed(const TensorRef& t) {
    // A plain cast of untyped storage. T has to match the tensor's element type, which the kernels
    // test before they choose T.
    return static_cast<T*>(t.data);
}

// Output axis i is input axis perm[i], and an empty perm reverses the axes. make_transpose has
// checked that the values form a permutation, while their number is compared with the input's rank
// in infer.
class TransposeKernel final : public Kernel {
public:
    explicit TransposeKernel(std::vector<std::int64_t> perm) : m_perm(std::move(perm)) {}

    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        const Shape& from = in[0].shape;
        std::vector<std::int64_t> perm = m_perm;
        if (perm.empty()) {
            // Rank 3 gives {2, 1, 0}.
            for (std::size_t i = from.size(); i-- > 0;) perm.push_back(static_cast<std::int64_t>(i));
        }
        if (perm.size() != from.size()) return fail("perm does not match an input of rank " + std::to_string(from.size()));
        Shape out(from.size());
        for (std::size_t i = 0; i < perm.size(); ++i) out[i] = from[static_cast<std::size_t>(perm[i])];
        return std::vector<ValueInfo>{info_of(in[0].type, std::move(out))};
    }

    // The values are only moved, so the element type matters for its width alone. Anything that is
    // not f32 is moved as i64.
    Status run(std::span<const TensorRef> in, std::span<const TensorRef> out, float*) const override {
        if (in[0].type == ElementType::f32) copy<float>(in[0], out[0]);
        else copy<std::int64_t>(in[0], out[0]);
        return {};
    }

    // Rows survive when axis 0 stays first. The reversal behind an empty perm does that only for
    // rank 1.
    bool keeps_rows(std::span<const ValueInfo> in, const std::vector<bool>& rows) const override {
        if (!rows[0]) return false;
        if (m_perm.empty()) return in[0].shape.size() == 1;
        return m_perm[0] == 0;
    }

private:
    template <class T>
    void copy(const TensorRef& in, const TensorRef& out) const {
        const std::size_t rank = in.shape.size();
        if (rank == 0) {
            typed<T>(out)[0] = typed<T>(in)[0];
            return;
        }
        // The output is written in order and each value is looked up in the input, so strides[i]
        // is the input stride of output axis i. For [2, 3] with perm {1, 0} the input strides {3,
        // 1} become {1, 3}, and output row 0 reads src[0] and src[3].
        const auto from_strides = strides_of(in.shape);
        std::vector<std::int64_t> strides(rank);
        for (std::size_t i = 0; i < rank; ++i) {
            // The same reversal for an empty perm as in infer; the two must agree, as out.shape
            // comes from there.
            const auto axis = m_perm.empty() ? rank - 1 - i : static_cast<std::size_t>(m_perm[i]);
            strides[i] = from_strides[axis];
        }
        const T* src = typed<T>(in);
        T* dst = typed<T>(out);
        const std::int64_t inner = out.shape[rank - 1];
        // Neighbours on the last output axis lie this far apart in the input; the distance is 1
        // only if the last axis stays last or the axes after it have size 1.
        const std::int64_t step = strides[rank - 1];
        for_each_outer(out.shape, [&](const std::int64_t* index) {
            std::int64_t offset = 0;
            for (std::size_t k = 0; k + 1 < rank; ++k) offset += index[k] * strides[k];
            for (std::int64_t j = 0; j < inner; ++j) *dst++ = src[offset + j * step];
        });
    }

    std::vector<std::int64_t> m_perm;
};

// One sliced axis as the model states it: the axis and both bounds may be negative, counting from
// the end, and the bounds may lie far outside the tensor. SliceKernel::resolve turns them into
// real positions. make_slice lets no step of 0 through.
struct SliceAxis {
    std::int64_t axis;
    std::int64_t start;
    std::int64_t end;
    std::int64_t step;
};

class SliceKernel final : public Kernel {
public:
    explicit SliceKernel(std::vector<SliceAxis> axes) : m_axes(std::move(axes)) {}

    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        auto plan = TRY(resolve(in[0].shape));
        Shape out = in[0].shape;
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = plan.count[k];
        return std::vector<ValueInfo>{info_of(in[0].type, std::move(out))};
    }

    // Resolves the slices again from the concrete shape, because infer may have met unknown
    // dimensions, for which no start or count can be worked out.
    Status run(std::span<const TensorRef> in, std::span<const TensorRef> out, float*) const override {
        Shape shape(in[0].shape.begin(), in[0].shape.end());
        auto plan = TRY(resolve(shape));
        if (in[0].type == ElementType::f32) copy<float>(in[0], out[0], plan);
        else copy<std::int64_t>(in[0], out[0], plan);
        return {};
    }

    // A slice on another axis never moves a row. One on axis 0 passes only if it is written as the
    // whole axis: step 1, start 0 or about the lowest int64, and an end of at least the largest
    // int32. A slice from 0 to 5 is refused even when there are just 5 rows, since the row count
    // is not looked at.
    bool keeps_rows(std::span<const ValueInfo> in, const std::vector<bool>& rows) const override {
        if (!rows[0]) return false;
        const auto rank = static_cast<std::int64_t>(in[0].shape.size());
        for (const SliceAxis& s : m_axes) {
            if (s.axis == 0 || s.axis == -rank) {
                const bool whole = s.step == 1 && (s.start == 0 || s.start <= -std::numeric_limits<std::int64_t>::max()) &&
                                   s.end >= std::numeric_limits<std::int32_t>::max();
                if (!whole) return false;
            }
        }
        return true;
    }

private:
    // One entry per input axis, sliced or not: the first index read, the distance between reads
    // and the number of reads. An axis without a slice has start 0, step 1 and its full size.
    struct Resolved {
        std::vector<std::int64_t> start, step, count;
    };

    Result<Resolved> resolve(const Shape& shape) const {
        const auto rank = static_cast<std::int64_t>(shape.size());
        Resolved r;
        r.start.assign(shape.size(), 0);
        r.step.assign(shape.size(), 1);
        r.count = shape;
        std::vector<bool> seen(shape.size(), false);
        for (const SliceAxis& s : m_axes) {
            const auto k = static_cast<std::size_t>(TRY(normalize_axis(s.axis, rank)));
            // The second slice of an axis would overwrite the first and not combine with it, so it
            // is refused.
            if (seen[k]) return fail("axis " + std::to_string(s.axis) + " is sliced twice");
            seen[k] = true;
            const std::int64_t d = shape[k];
            // Start and step keep their defaults here, so a result with an unknown count serves
            // infer but not copy.
            if (d == UNKNOWN_DIM) {
                r.count[k] = UNKNOWN_DIM;
                continue;
            }
            // A negative bound counts from the end, so the size is added once; the clamps below
            // deal with what is still outside. The sum cannot overflow, as one part is negative
            // and the other is not.
            std::int64_t start = s.start < 0 ? s.start + d : s.start;
            std::int64_t end = s.end < 0 ? s.end + d : s.end;
            std::int64_t count = 0;
            // The end is exclusive and the count is rounded up. With 10 values, start -3, a huge
            // end and step 2, start becomes 7, end becomes 10, and 1 + (10 - 7 - 1) / 2 = 2 values
            // are read, at 7 and 9.
            if (s.step > 0) {
                start = std::clamp<std::int64_t>(start, 0, d);
                end = std::clamp<std::int64_t>(end, 0, d);
                count = end > start ? 1 + (end - start - 1) / s.step : 0;
            } else {
                start = std::clamp<std::int64_t>(start, 0, d - 1);
                // Going down, the end is exclusive too, so it must be able to reach -1 for index 0
                // to be read. With 5 values, start -1, the lowest int64 as end and step -2, the
                // range is 4 down to -1, and 1 + (4 + 1 - 1) / 2 = 3 values are read, at 4, 2 and
                // 0.
                end = std::clamp<std::int64_t>(end, -1, d - 1);
                count = start > end ? 1 + (start - end - 1) / -s.step : 0;
            }
            r.start[k] = start;
            r.step[k] = s.step;
            r.count[k] = count;
        }
        return r;
    }

    template <class T>
    static void copy(const TensorRef& in, const TensorRef& out, const Resolved& r) {
        const std::size_t rank = in.shape.size();
        const T* src = typed<T>(in);
        T* dst = typed<T>(out);
        if (rank == 0) {
            dst[0] = src[0];
            return;
        }
        const auto strides = strides_of(in.shape);
        // The input offset of the first output value, with the starts of all axes added once. For
        // an empty result it may lie past the last value, but then for_each_outer makes no call
        // and nothing is read.
        std::int64_t base = 0;
        for (std::size_t k = 0; k < rank; ++k) base += r.start[k] * strides[k];
        const std::int64_t inner = r.count[rank - 1];
        // Negative for a reversed last axis: the row is then read backwards from its start.
        const std::int64_t step = r.step[rank - 1] * strides[rank - 1];
        for_each_outer(out.shape, [&](const std::int64_t* index) {
            std::int64_t offset = base;
            // An outer index counts output positions, so it is scaled by the slice's step before
            // the input stride applies.
            for (std::size_t k = 0; k + 1 < rank; ++k) offset += index[k] * r.step[k] * strides[k];
            for (std::int64_t j = 0; j < inner; ++j) *dst++ = src[offset + j * step];
        });
    }

    std::vector<SliceAxis> m_axes;
};

// Outside the input, constant gives a fixed value, while reflect mirrors the values at the edge
// without repeating the edge itself.
enum class PadMode { constant, reflect };

class PadKernel final : public Kernel {
public:
    // `pads` holds, per axis of the input, the count before and the count after.
    PadKernel(PadMode mode, std::vector<std::int64_t> before, std::vector<std::int64_t> after, float fill)
        : m_mode(mode), m_before(std::move(before)), m_after(std::move(after)), m_fill(fill) {}

    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        const Shape& from = in[0].shape;
        // The pads were laid out for the rank that make_pad saw, so an input of another rank
        // cannot be matched to them.
        if (from.size() != m_before.size()) {
            return fail("pads are given for " + std::to_string(m_before.size()) + " axes of an input of rank " +
                        std::to_string(from.size()));
        }
        Shape out(from.size());
        for (std::size_t k = 0; k < from.size(); ++k) {
            if (from[k] == UNKNOWN_DIM) {
                out[k] = UNKNOWN_DIM;
                continue;
            }
            // The mirror is applied once, so d values can supply at most d - 1 on a side: an axis
            // of 4 allows a pad of 3 and refuses 4. An axis without pads is exempt, which lets an
            // empty one pass.
            if (m_mode == PadMode::reflect && (m_before[k] > 0 || m_after[k] > 0) &&
                (m_before[k] >= from[k] || m_after[k] >= from[k])) {
                return fail("reflect padding of " + std::to_string(std::max(m_before[k], m_after[k])) + " needs more than " +
                            std::to_string(std::max(m_before[k], m_after[k])) + " values on axis " + std::to_string(k) +
                            ", which has " + std::to_string(from[k]));
            }
            out[k] = from[k] + m_before[k] + m_after[k];
        }
        return std::vector<ValueInfo>{info_of(ElementType::f32, std::move(out))};
    }

    // Works in two stages: it first tabulates where each output index of each axis reads from,
    // then writes the output row by row and copies the unpadded middle of a row in one piece.
    Status run(std::span<const TensorRef> in, std::span<const TensorRef> out, float*) const override {
        const std::size_t rank = in[0].shape.size();
        const float* src = in[0].f32();
        float* dst = out[0].f32();
        if (rank == 0) {
            dst[0] = src[0];
            return {};
        }
        // For every axis, the source index of each output index (-1: the fill value).
        std::vector<std::vector<std::int64_t>> source(rank);
        for (std::size_t k = 0; k < rank; ++k) {
            const std::int64_t d = in[0].shape[k];
            source[k].resize(static_cast<std::size_t>(out[0].shape[k]));
            for (std::int64_t j = 0; j < out[0].shape[k]; ++j) {
                std::int64_t i = j - m_before[k];
                // Reflect with 4 values and 2 before: j = 0 gives i = -2, which reads index 2, and
                // past the end i = 4 reads 2 * 3 - 4 = 2. The size check in infer keeps the
                // mirrored index within the axis.
                if (i < 0 || i >= d) {
                    if (m_mode == PadMode::constant) i = -1;
                    else i = i < 0 ? -i : 2 * (d - 1) - i;
                }
                source[k][static_cast<std::size_t>(j)] = i;
            }
        }
        const auto strides = strides_of(in[0].shape);
        const std::int64_t inner = out[0].shape[rank - 1];
        const std::int64_t width = in[0].shape[rank - 1];
        const std::int64_t before = m_before[rank - 1];
        const auto& last = source[rank - 1];
        for_each_outer(out[0].shape, [&](const std::int64_t* index) {
            std::int64_t offset = 0;
            bool fill = false;
            for (std::size_t k = 0; k + 1 < rank; ++k) {
                const std::int64_t i = source[k][static_cast<std::size_t>(index[k])];
                // One outer index in the padding makes the whole row padding. The offset then
                // contains a -1 term and is not used.
                if (i < 0) fill = true;
                offset += i * strides[k];
            }
            if (fill) {
                std::fill(dst, dst + inner, m_fill);
                dst += inner;
                return;
            }
            // Writes the two padded ends of a row through the table. The last axis has stride 1,
            // so its source index is added to the row's offset directly.
            auto edge = [&](std::int64_t from, std::int64_t to) {
                for (std::int64_t j = from; j < to; ++j) {
                    const std::int64_t i = last[static_cast<std::size_t>(j)];
                    dst[j] = i < 0 ? m_fill : src[offset + i];
                }
            };
            edge(0, before);
            // Between the pads the row is a contiguous stretch of the input, so no lookup per
            // value is needed.
            std::copy(src + offset, src + offset + width, dst + before);
            edge(before + width, inner);
            dst += inner;
        });
        return {};
    }

    // Padding on axis 0 would add rows and shift the others; pads on later axes stay inside their
    // row.
    bool keeps_rows(std::span<const ValueInfo>, const std::vector<bool>& rows) const override {
        return rows[0] && !m_before.empty() && m_before[0] == 0 && m_after[0] == 0;
    }

private:
    PadMode m_mode;
    std::vector<std::int64_t> m_before, m_after;
    float m_fill;
};

// ---- Conv (one-dimensional) ----

class ConvKernel final : public Kernel {
public:
    // make_conv has ensured that kernel, stride and dilation are at least 1 and that the pads are
    // not negative, so the divisions and window sizes below need no further check.
    struct Params {
        std::int64_t out_channels, in_channels, kernel, stride, dilation, pad_begin, pad_end;
        const float* weight;  // [out_channels, in_channels * kernel], the planned constant
        const float* bias;    // [out_channels] or null
    };
    explicit ConvKernel(Params p) : m_p(p) {}

    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        const Shape& x = in[0].shape;
        if (x.size() != 3) return fail("input must be [batch, channels, length], not " + shape_text(x));
        // An unknown channel count passes, as it cannot be compared yet. The output's channel
        // count comes from the weights, so it is known in either case.
        if (x[1] != UNKNOWN_DIM && x[1] != m_p.in_channels) {
            return fail("input has " + std::to_string(x[1]) + " channels; the weights expect " +
                        std::to_string(m_p.in_channels));
        }
        std::int64_t length = UNKNOWN_DIM;
        if (x[2] != UNKNOWN_DIM) {
            // The span is the stretch of input that one window covers. Kernel 3 with dilation 2
            // covers 5; length 10 with one pad on each side is 12, and stride 2 gives (12 - 5) / 2
            // + 1 = 4 output positions.
            const std::int64_t span = m_p.dilation * (m_p.kernel - 1) + 1;
            const std::int64_t padded = x[2] + m_p.pad_begin + m_p.pad_end;
            if (padded < span) return fail("input length " + std::to_string(x[2]) + " is shorter than the kernel");
            length = (padded - span) / m_p.stride + 1;
        }
        return std::vector<ValueInfo>{info_of(ElementType::f32, Shape{x[0], m_p.out_channels, length})};
    }

    // Room for the windows, rounded up to a multiple of 16 floats, followed by the products. For
    // 10 output positions, 2 input channels, kernel 3 and 4 output channels that is 60 rounded to
    // 64, plus 40. run works out the same offsets by itself, so the two must change together.
    std::size_t scratch_floats(std::span<const TensorRef>, std::span<const TensorRef> out) const override {
        const auto columns = static_cast<std::size_t>(out[0].shape[0] * out[0].shape[2]);
        return static_cast<std::size_t>(padded_floats(static_cast<std::int64_t>(columns) * m_p.in_channels * m_p.kernel)) +
               columns * static_cast<std::size_t>(m_p.out_channels);
    }

    // Does the convolution as one matrix product. Each output position of each batch entry becomes
    // a row with the input values its window covers, and multiplying by the transposed weights
    // gives all output channels at once. The product has positions as rows, so it is turned round
    // into [channels, length] at the end.
    Status run(std::span<const TensorRef> in, std::span<const TensorRef> out, float* scratch) const override {
        const std::int64_t batch = in[0].shape[0];
        const std::int64_t length = in[0].shape[2];
        const std::int64_t out_length = out[0].shape[2];
        const std::int64_t patch = m_p.in_channels * m_p.kernel;
        const std::int64_t columns = batch * out_length;
        const std::int64_t co = m_p.out_channels;
        // An empty batch has no windows, so there is nothing to gather or to write.
        if (columns == 0) return {};
        const float* x = in[0].f32();
        float* patches = scratch;                                    // [columns, patch]: the window of each output position
        float* products = scratch + padded_floats(columns * patch);  // [columns, co]
        // Batch entry n owns out_length rows in sequence, and channel c fills columns c * kernel
        // onward in each of them. A weight row is laid out as [in_channels, kernel] too, so the
        // columns match up in the product.
        for (std::int64_t n = 0; n < batch; ++n) {
            for (std::int64_t c = 0; c < m_p.in_channels; ++c) {
                gather_channel(x + (n * m_p.in_channels + c) * length, length,
                               patches + n * out_length * patch + c * m_p.kernel, out_length, patch);
            }
        }
        Eigen::Map<const RowMatrix> windows(patches, columns, patch);
        Eigen::Map<const RowMatrix> weight(m_p.weight, co, patch);
        Eigen::Map<RowMatrix> result(products, columns, co);
        // Starting from the bias and adding the product spares a pass that zeroes the result.
        if (m_p.bias) result.rowwise() = Eigen::Map<const Eigen::RowVectorXf>(m_p.bias, co);
        else result.setZero();
        // noalias lets Eigen add into result without a temporary. That needs the result to be
        // apart from both factors, which holds as the windows and products occupy separate parts
        // of scratch.
        result.noalias() += windows * weight.transpose();
        float* y = out[0].f32();
        // Position t of channel c sits at t * co + c in the products and goes to c * out_length +
        // t in the output.
        for (std::int64_t n = 0; n < batch; ++n) {
            const float* src = products + n * out_length * co;
            float* dst = y + n * co * out_length;
            for (std::int64_t t = 0; t < out_length; ++t) {
                for (std::int64_t c = 0; c < co; ++c) dst[c * out_length + t] = src[t * co + c];
            }
        }
        return {};
    }

    // Axis 0 is the batch, and a window never reaches from one batch entry into another.
    bool keeps_rows(std::span<const ValueInfo>, const std::vector<bool>& rows) const override { return rows[0]; }

private:
    // One channel's part of every window: `count` windows of `kernel` values, `row_stride`
    // apart; zeros where a window leaves the input.
    void gather_channel(const float* channel, std::int64_t length, float* dst, std::int64_t count,
                        std::int64_t row_stride) const {
        const std::int64_t k_count = m_p.kernel, step = m_p.dilation;
        // The distance from the first to the last value of a window. It is one less than the span
        // in infer, which counts the values covered.
        const std::int64_t span = step * (k_count - 1);
        for (std::int64_t t = 0; t < count; ++t, dst += row_stride) {
            // Window positions are counted from the start of the padding, so the first pad_begin
            // of them are negative here.
            const std::int64_t origin = t * m_p.stride - m_p.pad_begin;
            const float* src = channel + origin;
            // A window that lies wholly inside the input needs no test per value. origin + span is
            // the last position read, hence the strict comparison with length.
            if (origin >= 0 && origin + span < length) {
                if (step == 1) {
                    std::copy_n(src, k_count, dst);
                } else {
                    for (std::int64_t k = 0; k < k_count; ++k) dst[k] = src[k * step];
                }
            } else {
                // At the edges each position is tested on its own. Kernel 3 with one pad in front
                // starts at -1 and gathers 0, channel[0], channel[1].
                for (std::int64_t k = 0; k < k_count; ++k) {
                    const std::int64_t pos = origin + k * step;
                    dst[k] = pos >= 0 && pos < length ? channel[pos] : 0.0f;
                }
            }
        }
    }

    Params m_p;
};

// ---- LSTM (forward, one direction, default activations, gates i, o, f, c) ----

struct LstmWeights {
    // Filled by make_lstm and then shared read-only by the LSTM kernel and the two kernels it can
    // split into. w and r are borrowed from the model's constants, while the two vectors are
    // owned. Each stretch of 4 * hidden values is four blocks of hidden values, in the gate order
    // i, o, f, c.
    std::int64_t hidden = 0;
    std::int64_t input_size = 0;
    const float* w = nullptr;        // [4 * hidden, input_size]
    const float* r = nullptr;        // [4 * hidden, hidden]
    std::vector<float> r_by_column;  // R transposed, [hidden, 4 * hidden]: one row per hidden unit
    std::vector<float> bias;         // [4 * hidden]: input and recurrent biases added once
};

// gates += R h for one sequence, as a sum of R's columns scaled by h: every step streams R
// once with no horizontal sums, which keeps the row-by-row recurrence fast.
void add_recurrent(const LstmWeights& lw, const float* h, float* gates) {
    const std::int64_t n = 4 * lw.hidden;
    const float* rt = lw.r_by_column.data();
    std::int64_t j = 0;
    // Takes four columns of R per pass, so that gates is loaded and stored once for four
    // additions. With 6 hidden units this loop handles 0 to 3, and the next one handles 4 and 5.
    for (; j + 4 <= lw.hidden; j += 4) {
        const float h0 = h[j], h1 = h[j + 1], h2 = h[j + 2], h3 = h[j + 3];
        const float* r0 = rt + j * n;
        const float* r1 = r0 + n;
        const float* r2 = r1 + n;
        const float* r3 = r2 + n;
        for (std::int64_t i = 0; i < n; ++i) gates[i] += h0 * r0[i] + h1 * r1[i] + h2 * r2[i] + h3 * r3[i];
    }
    for (; j < lw.hidden; ++j) {
        const float hj = h[j];
        const float* r = rt + j * n;
        for (std::int64_t i = 0; i < n; ++i) gates[i] += hj * r[i];
    }
}

// X [seq, batch, input] -> [seq, batch, 4 * hidden] = X W^T + biases.
void lstm_project(const LstmWeights& lw, const float* x, std::int64_t rows, float* out) {
    // Here rows is sequence length times batch size. The projection mixes neither time steps nor
    // sequences, so both axes are flattened into one and a single matrix product serves them all.
    Eigen::Map<const RowMatrix> xs(x, rows, lw.input_size);
    Eigen::Map<const RowMatrix> w(lw.w, 4 * lw.hidden, lw.input_size);
    Eigen::Map<RowMatrix> y(out, rows, 4 * lw.hidden);
    Eigen::Map<const Eigen::RowVectorXf> b(lw.bias.data(), 4 * lw.hidden);
    y.noalias() = xs * w.transpose();
    // The bias vector is all zeros when the node has no B, so this needs no test for a missing
    // one.
    y.rowwise() += b;
}

// The values of an optional input or output; null when the node lists fewer (an omitted
// one has no data either).
float* data_or_null(std::span<const TensorRef> refs, std::size_t i) { return i < refs.size() ? refs[i].f32() : nullptr; }

// The size of the gates, the hidden state and the cell state, each padded on its own, in the order
// lstm_recur lays them out. Batch 1 with 20 hidden units takes 80 + 32 + 32 = 144 floats.
std::int64_t lstm_state_floats(std::int64_t batch, std::int64_t hidden) {
    return padded_floats(batch * 4 * hidden) + 2 * padded_floats(batch * hidden);
}

// The recurrence over projected inputs P [seq, batch, 4 * hidden]; scratch holds
// lstm_state_floats(batch, hidden) values.
Status lstm_recur(const LstmWeights& lw, const float* projected, std::int64_t seq, std::int64_t batch, const float* h0,
                  const float* c0, float* y, float* yh, float* yc, float* scratch, RowFeed* feed = nullptr) {
    const std::int64_t hs = lw.hidden;
    const std::int64_t gates = 4 * hs;
    // Scratch begins with the gates of the current step; h and c follow at the padded offsets that
    // lstm_state_floats counts.
    std::span<float> h(scratch + padded_floats(batch * gates), static_cast<std::size_t>(batch * hs));
    std::span<float> c(h.data() + padded_floats(batch * hs), static_cast<std::size_t>(batch * hs));
    // Without initial states the recurrence starts from zeros. Scratch has to be set in any case,
    // as nothing here relies on what it held before.
    if (h0) std::copy(h0, h0 + batch * hs, h.begin());
    else std::fill(h.begin(), h.end(), 0.0f);
    if (c0) std::copy(c0, c0 + batch * hs, c.begin());
    else std::fill(c.begin(), c.end(), 0.0f);
    Eigen::Map<const RowMatrix> r(lw.r, gates, hs);
    // The number of time steps whose projected inputs may be read. Without a feed the whole
    // sequence is there from the start, so the wait below is never entered and the null feed is
    // not used.
    std::int64_t ready = feed ? 0 : seq;
    for (std::int64_t t = 0; t < seq; ++t) {
        if (t >= ready) {
            // Asks for the row count that includes step t. The answer may be higher, and the loop
            // then runs on without waiting until it has used those rows up. A negative answer ends
            // the recurrence, and the final states are not written.
            ready = feed->wait_for(t + 1);
            if (ready < 0) return fail("stopped: the rows before it failed");
        }
        const float* pt = projected + t * batch * gates;
        // Both branches compute the projected input plus R times h from the last step. One
        // sequence goes through the column sum, while several are cheaper as one matrix product.
        if (batch == 1) {
            std::copy(pt, pt + gates, scratch);
            add_recurrent(lw, h.data(), scratch);
        } else {
            Eigen::Map<RowMatrix> g(scratch, batch, gates);
            // The gates of the whole batch are computed here, before the loop below overwrites h
            // with this step's values.
            g.noalias() = Eigen::Map<const RowMatrix>(h.data(), batch, hs) * r.transpose();
            g += Eigen::Map<const RowMatrix>(pt, batch, gates);
        }
        for (std::int64_t b = 0; b < batch; ++b) {
            float* gb = scratch + b * gates;
            // The four blocks of one sequence's gates in the order i, o, f, c. The maps share
            // scratch, so the activations below work in place.
            Eigen::Map<Eigen::ArrayXf> gi(gb, hs), go(gb + hs, hs), gf(gb + 2 * hs, hs), gc(gb + 3 * hs, hs);
            Eigen::Map<Eigen::ArrayXf> cb(c.data() + b * hs, hs), hb(h.data() + b * hs, hs);
            gi = gi.logistic();
            go = go.logistic();
            gf = gf.logistic();
            gc = gc.tanh();
            // The order matters: the new cell state is built from the old one, and the hidden
            // state then uses the new cell state.
            cb = gf * cb + gi * gc;
            hb = go * cb.tanh();
        }
        // Y is [sequence, 1, batch, hidden]. The direction axis of size 1 adds nothing to the
        // offset, so step t starts at t * batch * hidden.
        if (y) std::copy(h.begin(), h.end(), y + t * batch * hs);
    }
    // The states after the last step. For a sequence of length 0 these are the initial states.
    if (yh) std::copy(h.begin(), h.end(), yh);
    if (yc) std::copy(c.begin(), c.end(), yc);
    return {};
}

// Checks the optional initial states and gives the three output shapes. LstmKernel and
// LstmRecurrenceKernel share it, and the second argument needs only the sequence length and the
// batch size as its first two entries.
Result<std::vector<ValueInfo>> lstm_outputs(const LstmWeights& lw, const Shape& seq_batch, std::span<const ValueInfo> in) {
    const std::int64_t batch = seq_batch[1];
    for (std::size_t i : {5u, 6u}) {
        if (!present(in, i)) continue;
        const Shape& s = in[i].shape;
        // Unknown sizes pass, and the batch sizes are compared only when both are known.
        if (s.size() != 3 || (s[0] != 1 && s[0] != UNKNOWN_DIM) || (s[2] != lw.hidden && s[2] != UNKNOWN_DIM) ||
            (batch != UNKNOWN_DIM && s[1] != UNKNOWN_DIM && s[1] != batch)) {
            return fail(std::string(i == 5 ? "initial_h" : "initial_c") + " must be [1, " +
                        (batch == UNKNOWN_DIM ? std::string("batch") : std::to_string(batch)) + ", " +
                        std::to_string(lw.hidden) + "], not " + shape_text(s));
        }
    }
    // All three outputs are described, however many the node lists.
    return std::vector<ValueInfo>{info_of(ElementType::f32, Shape{seq_batch[0], 1, batch, lw.hidden}),
                                  info_of(ElementType::f32, Shape{1, batch, lw.hidden}),
                                  info_of(ElementType::f32, Shape{1, batch, lw.hidden})};
}

// First half of a split LSTM: the matrix product over the inputs, which needs no state from
// earlier steps.
class LstmProjectionKernel final : public Kernel {
public:
    explicit LstmProjectionKernel(std::shared_ptr<const LstmWeights> w) : m_w(std::move(w)) {}

    // Takes the rank of X as given, since the check for three axes is made in LstmKernel::infer.
    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        const Shape& x = in[0].shape;
        return std::vector<ValueInfo>{info_of(ElementType::f32, Shape{x[0], x[1], 4 * m_w->hidden})};
    }
    Status run(std::span<const TensorRef> in, std::span<const TensorRef> out, float*) const override {
        lstm_project(*m_w, in[0].f32(), in[0].shape[0] * in[0].shape[1], out[0].f32());
        return {};
    }
    // A row is one time step here, and its projection uses that step's inputs alone.
    bool keeps_rows(std::span<const ValueInfo>, const std::vector<bool>& rows) const override { return rows[0]; }

private:
    std::shared_ptr<const LstmWeights> m_w;
};

// Second half of a split LSTM. Input 0 is the projection in place of X, while the initial states
// are still read from positions 5 and 6, so its input list must keep the positions of the LSTM
// node.
class LstmRecurrenceKernel final : public Kernel {
public:
    explicit LstmRecurrenceKernel(std::shared_ptr<const LstmWeights> w) : m_w(std::move(w)) {}

    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        return lstm_outputs(*m_w, in[0].shape, in);
    }
    // Only the recurrence's own state is needed, as the projected inputs arrive as a tensor.
    std::size_t scratch_floats(std::span<const TensorRef> in, std::span<const TensorRef>) const override {
        return static_cast<std::size_t>(lstm_state_floats(in[0].shape[1], m_w->hidden));
    }
    Status run(std::span<const TensorRef> in, std::span<const TensorRef> out, float* scratch) const override {
        return recur(in, out, scratch, nullptr);
    }
    // Step t reads projected rows up to t and none after it, so the recurrence can begin while
    // later rows are still being produced.
    bool streams_rows() const override { return true; }
    // The input tensor may still be incomplete when this is called; the feed says which of its
    // rows can be read.
    Status run_streaming(std::span<const TensorRef> in, std::span<const TensorRef> out, float* scratch,
                         RowFeed& feed) const override {
        return recur(in, out, scratch, &feed);
    }

private:
    Status recur(std::span<const TensorRef> in, std::span<const TensorRef> out, float* scratch, RowFeed* feed) const {
        return lstm_recur(*m_w, in[0].f32(), in[0].shape[0], in[0].shape[1], data_or_null(in, 5), data_or_null(in, 6),
                          out[0].f32(), data_or_null(out, 1), data_or_null(out, 2), scratch, feed);
    }

    std::shared_ptr<const LstmWeights> m_w;
};

// The whole LSTM in one kernel: run projects the full sequence into scratch and then runs the
// recurrence over it. Both steps are the functions the split kernels use, so a change to either
// applies to both forms.
class LstmKernel final : public Kernel {
public:
    explicit LstmKernel(std::shared_ptr<const LstmWeights> w) : m_w(std::move(w)) {}

    Result<std::vector<ValueInfo>> infer(std::span<const ValueInfo> in) const override {
        const Shape& x = in[0].shape;
        if (x.size() != 3) return fail("X must be [sequence, batch, input], not " + shape_text(x));
        if (x[2] != UNKNOWN_DIM && x[2] != m_w->input_size) {
            return fail("X has " + std::to_string(x[2]) + " features; W expects " + std::to_string(m_w->input_size));
        }
        return lstm_outputs(*m_w, x, in);
    }
    // The state comes first and the projection after it. The state size is a sum of padded parts,
    // so the projection also begins on a multiple of 16 floats from the start of scratch.
    std::size_t scratch_floats(std::span<const TensorRef> in, std::span<const TensorRef>) const override {
        return static_cast<std::size_t>(lstm_state_floats(in[0].shape[1], m_w->hidden) +
                                        in[0].shape[0] * in[0].shape[1] * 4 * m_w->hidden);
    }
    Status run(std::span<const TensorRef> in, std::span<const TensorRef> out, float* scratch) const override {
        const std::int64_t seq = in[0].shape[0], batch = in[0].shape[1];
        float* projected = scratch + lstm_state_floats(batch, m_w->hidden);
        lstm_project(*m_w, in[0].f32(), seq * batch, projected);
        return lstm_recur(*m_w, projected, seq, batch, data_or_null(in, 5), data_or_null(in, 6), out[0].f32(),
                          data_or_null(out, 1), data_or_null(out, 2), scratch);
    }
    // Each step depends on the one before it, so the LSTM as a whole cannot treat its rows
    // separately. The split moves the part that can into a kernel of its own and leaves the rest
    // to one that streams. Both share the weights.
    std::optional<KernelSplit> split_row_head() const override {
        return KernelSplit{std::make_unique<LstmProjectionKernel>(m_w), std::make_unique<LstmRecurrenceKernel>(m_w)};
    }

private:
    std::shared_ptr<const LstmWeights> m_w;
};

// ---- construction ----

using Factory = std::function<Result<std::unique_ptr<Kernel>>(const Node&, std::span<const ValueInfo>, std::int64_t)>;

// The empty set of known names means that any attribute at all is an error. The other factories
// that pass an empty set rely on the same.
Result<std::unique_ptr<Kernel>> make_identity(const Node& node, std::span<const ValueInfo> in, std::int64_t) {
    TRY(Attributes(node, {}).check_known());
    TRY(check_input_count(in, 1, 1));
    return std::make_unique<IdentityKernel>();
}

Result<std::unique_ptr<Kernel>> make_reshape(const Node& node, std::span<const ValueInfo> in, std::int64_t) {
    Attributes attrs(node, {"allowzero"});
    TRY(attrs.check_known());
    TRY(check_input_count(in, 2, 2));
    // The target must be constant, because the output's rank and sizes are worked out from it
    // before any run.
    auto shape = TRY(constant_integers(in, 1, "the shape"));
    auto allow_zero = TRY(attrs.integer("allowzero", 0));
    int inferred = 0;
    for (std::int64_t d : shape) {
        if (d == -1) ++inferred;
        else if (d < -1 || d > MAX_TENSOR_ELEMENTS) return fail("the shape holds " + std::to_string(d));
        // With allowzero, a 0 makes the tensor empty whatever the other sizes are, so nothing
        // could determine the value of a -1 beside it.
        if (d == 0 && allow_zero) {
            for (std::int64_t e : shape) {
                if (e == -1) return fail("the shape holds 0 and -1 while allowzero is set");
            }
        }
    }
    // One element count can settle only one open size.
    if (inferred > 1) return fail("the shape holds -1 more than once");
    return std::make_unique<ReshapeKernel>(std::move(shape), allow_zero != 0);
}

// Axes are read from the second input alone. The axes attribute of older operator sets fails in
// check_known, as it does for Unsqueeze.
Result<std::unique_ptr<Kernel>> make_squeeze(const Node& node, std::span<const ValueInfo> in, std::int64_t) {
    TRY(Attributes(node, {}).check_known());
    TRY(check_input_count(in, 1, 2));
    // An absent input becomes nullopt and not an empty list, since the kernel treats the two
    // differently.
    if (!present(in, 1)) return std::make_unique<SqueezeKernel>(std::nullopt);
    auto axes = TRY(constant_integers(in, 1, "the axes"));
    return std::make_unique<SqueezeKernel>(std::move(axes));
}

Result<std::unique_ptr<Kernel>> make_unsqueeze(const Node& node, std::span<const ValueInfo> in, std::int64_t) {
    TRY(Attributes(node, {}).check_known());
    TRY(check_input_count(in, 2, 2));
    auto axes = TRY(constant_integers(in, 1, "the axes"));
    return std::make_unique<UnsqueezeKernel>(std::move(axes));
}

// Accepts five spellings of a constant and turns each into a Tensor: single values become scalars
// with an empty shape, and lists become rank 1.
Result<std::unique_ptr<Kernel>> make_constant(const Node& node, std::span<const ValueInfo> in, std::int64_t) {
    Attributes attrs(node, {"value", "value_float", "value_floats", "value_int", "value_ints"});
    TRY(attrs.check_known());
    TRY(check_input_count(in, 0, 0));
    // Also makes the access to the first attribute below valid, since the map is then known to
    // hold one.
    if (node.attributes.size() != 1) return fail("needs exactly one value attribute");
    const auto& [name, value] = *node.attributes.begin();
    if (name == "value") {
        if (auto* t = std::get_if<Tensor>(&value)) return std::make_unique<ConstantKernel>(*t);
    } else if (name == "value_float") {
        if (auto* v = std::get_if<float>(&value)) return std::make_unique<ConstantKernel>(Tensor::of_f32({}, {*v}));
    } else if (name == "value_floats") {
        if (auto* v = std::get_if<std::vector<float>>(&value)) {
            return std::make_unique<ConstantKernel>(Tensor::of_f32({static_cast<std::int64_t>(v->size())}, *v));
        }
    } else if (name == "value_int") {
        if (auto* v = std::get_if<std::int64_t>(&value)) return std::make_unique<ConstantKernel>(Tensor::of_i64({}, {*v}));
    } else if (name == "value_ints") {
        if (auto* v = std::get_if<std::vector<std::int64_t>>(&value)) {
            return std::make_unique<ConstantKernel>(Tensor::of_i64({static_cast<std::int64_t>(v->size())}, *v));
        }
    }
    // Reached when the name is a known one but the value has another kind, for instance an integer
    // under value_float.
    return fail("attribute '" + name + "' has the wrong kind");
}

// Returns a factory with the operator fixed inside it, so several table entries share one set of
// checks. binary() does the same.
Factory unary(UnaryOp op) {
    return [op](const Node& node, std::span<const ValueInfo> in, std::int64_t) -> Result<std::unique_ptr<Kernel>> {
        TRY(Attributes(node, {}).check_known());
        TRY(check_input_count(in, 1, 1));
        TRY(require_f32(in, 0));
        return std::make_unique<UnaryKernel>(op);
    };
}

Factory binary(BinaryOp op) {
    return [op](const Node& node, std::span<const ValueInfo> in, std::int64_t) -> Result<std::unique_ptr<Kernel>> {
        TRY(Attributes(node, {}).check_known());
        TRY(check_input_count(in, 2, 2));
        for (std::size_t i = 0; i < 2; ++i) {
            TRY(require_f32(in, i));
        }
        return std::make_unique<BinaryKernel>(op);
    };
}

Result<std::unique_ptr<Kernel>> make_transpose(const Node& node, std::span<const ValueInfo> in, std::int64_t) {
    Attributes attrs(node, {"perm"});
    TRY(attrs.check_known());
    TRY(check_input_count(in, 1, 1));
    auto perm = TRY(attrs.integers("perm", {}));
    std::vector<bool> seen(perm.size(), false);
    for (std::int64_t p : perm) {
        // The range is tested before seen is indexed. As many distinct values as there are places,
        // all in range, can only be a permutation.
        if (p < 0 || p >= static_cast<std::int64_t>(perm.size()) || seen[static_cast<std::size_t>(p)]) {
            return fail("perm is not a permutation");
        }
        seen[static_cast<std::size_t>(p)] = true;
    }
    return std::make_unique<TransposeKernel>(std::move(perm));
}

// Starts, ends, axes and steps are all taken from constant inputs. Slices are kept as given, since
// turning them into positions needs the size of each axis.
Result<std::unique_ptr<Kernel>> make_slice(const Node& node, std::span<const ValueInfo> in, std::int64_t) {
    TRY(Attributes(node, {}).check_known());
    TRY(check_input_count(in, 3, 5));
    auto starts = TRY(constant_integers(in, 1, "starts"));
    auto ends = TRY(constant_integers(in, 2, "ends"));
    std::vector<std::int64_t> axes, steps;
    if (present(in, 3)) {
        axes = TRY(constant_integers(in, 3, "the axes"));
    } else {
        // Without axes the slices apply to the leading axes in order: two starts mean axes 0 and
        // 1.
        for (std::size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
    }
    if (present(in, 4)) {
        steps = TRY(constant_integers(in, 4, "steps"));
    } else {
        steps.assign(starts.size(), 1);
    }
    // The loop below reads all four lists with one index, so their lengths must agree.
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size()) {
        return fail("starts, ends, axes and steps differ in length");
    }
    std::vector<SliceAxis> slices;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (steps[i] == 0) return fail("a step is 0");
        // resolve negates a negative step, and the lowest int64 has no positive counterpart.
        if (steps[i] == std::numeric_limits<std::int64_t>::min()) return fail("a step is out of range");
        slices.push_back({axes[i], starts[i], ends[i], steps[i]});
    }
    return std::make_unique<SliceKernel>(std::move(slices));
}

Result<std::unique_ptr<Kernel>> make_pad(const Node& node, std::span<const ValueInfo> in, std::int64_t opset) {
    Attributes attrs(node, {"mode"});
    TRY(attrs.check_known());
    // From operator set 18 on, Pad has a fourth input that names the axes; before that it takes
    // three at most.
    TRY(check_input_count(in, 2, opset >= 18 ? 4 : 3));
    TRY(require_f32(in, 0));
    auto mode_text = TRY(attrs.text("mode", "constant"));
    PadMode mode;
    if (mode_text == "constant") mode = PadMode::constant;
    else if (mode_text == "reflect") mode = PadMode::reflect;
    else return fail("mode '" + mode_text + "' is not supported");
    auto pads = TRY(constant_integers(in, 1, "the pads"));
    float fill = 0.0f;
    if (present(in, 2)) {
        fill = TRY(constant_scalar(in, 2, "the constant value"));
    }
    // Needs the input's rank while the kernel is built, because the pads are spread over all axes
    // here.
    const auto rank = static_cast<std::int64_t>(in[0].shape.size());
    std::vector<std::int64_t> axes;
    if (present(in, 3)) {
        axes = TRY(constant_integers(in, 3, "the axes"));
    } else {
        for (std::int64_t k = 0; k < rank; ++k) axes.push_back(k);
    }
    // All counts before come first and all counts after follow, so {1, 2, 3, 4} for axes 0 and 1
    // means 1 before and 3 after on axis 0, and 2 before and 4 after on axis 1.
    if (pads.size() != 2 * axes.size()) return fail("the pads do not match the axes");
    // Axes that are not named keep pads of 0, so the kernel can treat all axes alike.
    std::vector<std::int64_t> before(static_cast<std::size_t>(rank), 0), after(static_cast<std::size_t>(rank), 0);
    std::vector<bool> seen(static_cast<std::size_t>(rank), false);
    for (std::size_t i = 0; i < axes.size(); ++i) {
        const auto k = static_cast<std::size_t>(TRY(normalize_axis(axes[i], rank)));
        if (seen[k]) return fail("axis " + std::to_string(axes[i]) + " is padded twice");
        seen[k] = true;
        before[k] = pads[i];
        after[k] = pads[i + axes.size()];
        if (before[k] < 0 || after[k] < 0) return fail("negative pads are not supported");
        // Bounds the values that PadKernel::infer adds to a dimension.
        if (before[k] > MAX_TENSOR_ELEMENTS || after[k] > MAX_TENSOR_ELEMENTS) return fail("the pads are too large");
    }
    return std::make_unique<PadKernel>(mode, std::move(before), std::move(after), fill);
}

Result<std::unique_ptr<Kernel>> make_conv(const Node& node, std::span<const ValueInfo> in, std::int64_t) {
    Attributes attrs(node, {"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"});
    TRY(attrs.check_known());
    TRY(check_input_count(in, 2, 3));
    // Position 2, the bias, is optional; an absent one passes the check.
    for (std::size_t i = 0; i < 3; ++i) {
        TRY(require_f32(in, i));
    }
    if (in[0].shape.size() != 3) return fail("only one-dimensional convolutions ([batch, channels, length]) are supported");
    const Tensor* w = in[1].constant;
    // The kernel keeps a pointer to the weight values and takes its sizes from them, so they must
    // be there before any run.
    if (!w) return fail("the weights must be constant");
    if (w->shape.size() != 3) return fail("the weights must be [out, in, kernel], not " + shape_text(w->shape));
    const Tensor* b = present(in, 2) ? in[2].constant : nullptr;
    if (present(in, 2) && !b) return fail("the bias must be constant");
    if (b && (b->shape.size() != 1 || b->shape[0] != w->shape[0])) return fail("the bias does not match the weights");

    auto group = TRY(attrs.integer("group", 1));
    if (group != 1) return fail("group " + std::to_string(group) + " is not supported");
    auto auto_pad = TRY(attrs.text("auto_pad", "NOTSET"));
    if (auto_pad != "NOTSET" && auto_pad != "VALID") return fail("auto_pad " + auto_pad + " is not supported");
    // An absent kernel_shape falls back to the size in the weights and so agrees by itself; one
    // that is given must say the same.
    auto kernel_shape = TRY(attrs.integers("kernel_shape", {w->shape[2]}));
    if (kernel_shape.size() != 1 || kernel_shape[0] != w->shape[2]) return fail("kernel_shape does not match the weights");
    auto strides = TRY(attrs.integers("strides", {1}));
    auto dilations = TRY(attrs.integers("dilations", {1}));
    auto pads = TRY(attrs.integers("pads", {0, 0}));
    if (strides.size() != 1 || strides[0] < 1) return fail("strides must be one positive value");
    if (dilations.size() != 1 || dilations[0] < 1) return fail("dilations must be one positive value");
    if (pads.size() != 2 || pads[0] < 0 || pads[1] < 0) return fail("pads must be two values of at least 0");
    // VALID means no padding, so pads other than zero would contradict it.
    if (auto_pad == "VALID" && (pads[0] != 0 || pads[1] != 0)) return fail("auto_pad VALID with pads");
    if (w->shape[2] < 1) return fail("the kernel is empty");
    // Caps the factors that enter the window span and the window positions, which are multiplied
    // without overflow checks.
    const std::int64_t limit = std::int64_t{1} << 24;
    if (strides[0] > limit || dilations[0] > limit || pads[0] > limit || pads[1] > limit) {
        return fail("strides, dilations or pads are too large");
    }
    return std::make_unique<ConvKernel>(ConvKernel::Params{
        w->shape[0], w->shape[1], w->shape[2], strides[0], dilations[0], pads[0], pads[1], w->f32.data(),
        b ? b->f32.data() : nullptr});
}

// Refuses the variants that lstm_recur does not compute: other directions, peepholes, clipping,
// coupled gates, other activations and the batch-first layout. It then checks the constant weights
// and prepares them for the kernel.
Result<std::unique_ptr<Kernel>> make_lstm(const Node& node, std::span<const ValueInfo> in, std::int64_t) {
    Attributes attrs(node, {"activation_alpha", "activation_beta", "activations", "clip", "direction", "hidden_size",
                            "input_forget", "layout"});
    TRY(attrs.check_known());
    TRY(check_input_count(in, 3, 8));
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Input 4 holds sequence lengths, which are integers, so it is left out here and gets its
        // own message below.
        if (i != 4) {
            TRY(require_f32(in, i));
        }
    }
    if (present(in, 4)) return fail("sequence_lens is not supported");
    if (present(in, 7)) return fail("peepholes are not supported");
    if (attrs.has("activation_alpha") || attrs.has("activation_beta")) return fail("activation parameters are not supported");
    if (attrs.has("clip")) return fail("clip is not supported");
    auto direction = TRY(attrs.text("direction", "forward"));
    if (direction != "forward") return fail("direction " + direction + " is not supported");
    auto activations = TRY(attrs.texts("activations"));
    // An explicit list is accepted if it spells out the defaults.
    if (!activations.empty() && activations != std::vector<std::string>{"Sigmoid", "Tanh", "Tanh"}) {
        return fail("only the default activations are supported");
    }
    auto input_forget = TRY(attrs.integer("input_forget", 0));
    if (input_forget != 0) return fail("input_forget is not supported");
    auto layout = TRY(attrs.integer("layout", 0));
    if (layout != 0) return fail("layout " + std::to_string(layout) + " is not supported");
    // The fallback of 0 is below the allowed range, so a missing hidden_size fails in the same
    // test as a bad one. The upper limit keeps 4 * h * h within 64 bits.
    const std::int64_t h = TRY(attrs.integer("hidden_size", 0));
    if (h < 1 || h > (std::int64_t{1} << 20)) return fail("hidden_size must be given and positive");

    const Tensor* w = in[1].constant;
    const Tensor* r = in[2].constant;
    const Tensor* b = present(in, 3) ? in[3].constant : nullptr;
    if (!w || !r || (present(in, 3) && !b)) return fail("W, R and B must be constant");
    // Axis 0 is the number of directions, which is 1 for a forward LSTM. Only the input size is
    // free, and it is read from here.
    if (w->shape.size() != 3 || w->shape[0] != 1 || w->shape[1] != 4 * h) {
        return fail("W must be [1, " + std::to_string(4 * h) + ", input], not " + shape_text(w->shape));
    }
    // With the shape of R confirmed, the transposed copy below is no larger than a tensor already
    // held in memory.
    if (r->shape != Shape{1, 4 * h, h}) return fail("R must be " + shape_text(Shape{1, 4 * h, h}) + ", not " + shape_text(r->shape));
    if (b && b->shape != Shape{1, 8 * h}) return fail("B must be " + shape_text(Shape{1, 8 * h}) + ", not " + shape_text(b->shape));

    auto weights = std::make_shared<LstmWeights>();
    weights->hidden = h;
    weights->input_size = w->shape[2];
    weights->w = w->f32.data();
    weights->r = r->f32.data();
    weights->r_by_column.resize(static_cast<std::size_t>(4 * h * h));
    for (std::int64_t i = 0; i < 4 * h; ++i) {
        for (std::int64_t j = 0; j < h; ++j) {
            // Turns R round so that each hidden unit's column lies in one stretch for
            // add_recurrent. With h = 2, row 3 and column 1 is read at 7 and stored at 1 * 8 + 3 =
            // 11.
            weights->r_by_column[static_cast<std::size_t>(j * 4 * h + i)] = r->f32[static_cast<std::size_t>(i * h + j)];
        }
    }
    weights->bias.assign(static_cast<std::size_t>(4 * h), 0.0f);
    if (b) {
        // B holds 4 * h input biases and then 4 * h recurrent ones. Both are added to the same
        // gates at each step, so their sum is enough: with h = 2, bias[0] is B[0] + B[8].
        for (std::int64_t i = 0; i < 4 * h; ++i) weights->bias[static_cast<std::size_t>(i)] = b->f32[static_cast<std::size_t>(i)] + b->f32[static_cast<std::size_t>(i + 4 * h)];
    }
    return std::make_unique<LstmKernel>(std::move(weights));
}

// Built on the first call and kept for the rest of the program. A new operator needs an entry
// here; make_kernel and supported_operators both read this table.
const std::map<std::string, Factory>& factories() {
    static const std::map<std::string, Factory> table = {
        {"Add", binary(BinaryOp::add)},
        {"Constant", make_constant},
        {"Conv", make_conv},
        {"Identity", make_identity},
        {"LSTM", make_lstm},
        {"Mul", binary(BinaryOp::mul)},
        {"Pad", make_pad},
        {"Pow", binary(BinaryOp::pow)},
        {"Relu", unary(UnaryOp::relu)},
        {"Reshape", make_reshape},
        {"Sigmoid", unary(UnaryOp::sigmoid)},
        {"Slice", make_slice},
        {"Sqrt", unary(UnaryOp::sqrt)},
        {"Squeeze", make_squeeze},
        {"Transpose", make_transpose},
        {"Unsqueeze", make_unsqueeze},
    };
    return table;
}

}  // namespace

// The name must match exactly, including case. The operator set version goes to each factory, and
// Pad is the one that uses it.
Result<std::unique_ptr<Kernel>> make_kernel(const Node& node, std::span<const ValueInfo> inputs, std::int64_t opset) {
    const auto& table = factories();
    auto it = table.find(node.op_type);
    if (it == table.end()) return fail("unsupported operator " + node.op_type);
    return it->second(node, inputs, opset);
}

// The names come out sorted, as the table is a std::map.
std::vector<std::string> supported_operators() {
    std::vector<std::string> names;
    for (const auto& [name, factory] : factories()) names.push_back(name);
    return names;
}

}  // namespace qf::onnx
