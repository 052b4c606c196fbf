/*
 * Counts the elements of shapes, words shapes for error messages, and builds or reads tensors
 * whose values sit in the vector matching their type.
 */
#include "onnx/tensor.hpp"

namespace qf::onnx {

const char* element_type_name(ElementType type) {
    return type == ElementType::f32 ? "f32" : "i64";
}

// An empty shape counts as 1, a scalar. UNKNOWN_DIM is negative, so it fails here too.
Result<std::int64_t> checked_element_count(std::span<const std::int64_t> shape) {
    std::int64_t count = 1;
    for (std::int64_t dim : shape) {
        if (dim < 0) return fail("negative dimension in " + shape_text(shape));
        // Going on instead of returning lets a later negative dimension still fail, and skips the
        // division by zero below.
        if (dim == 0) {
            count = 0;
            continue;
        }
        // Dividing first keeps the product from overflowing: with count 2^20 and dim 512 the limit
        // is 2^19, so it fails unmultiplied.
        if (count > MAX_TENSOR_ELEMENTS / dim) return fail("tensor " + shape_text(shape) + " is too large");
        count *= dim;
    }
    if (count > MAX_TENSOR_ELEMENTS) return fail("tensor " + shape_text(shape) + " is too large");
    return count;
}

std::int64_t element_count(std::span<const std::int64_t> shape) {
    std::int64_t count = 1;
    for (std::int64_t dim : shape) count *= dim;
    return count;
}

std::string shape_text(std::span<const std::int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += shape[i] == UNKNOWN_DIM ? std::string("?") : std::to_string(shape[i]);
    }
    return text + "]";
}

Tensor Tensor::of_f32(Shape shape, std::vector<float> values) {
    Tensor t;
    t.type = ElementType::f32;
    t.shape = std::move(shape);
    t.f32 = std::move(values);
    return t;
}

Tensor Tensor::of_i64(Shape shape, std::vector<std::int64_t> values) {
    Tensor t;
    t.type = ElementType::i64;
    t.shape = std::move(shape);
    t.i64 = std::move(values);
    return t;
}

// The span borrows the tensor's storage, so the tensor must outlive it unchanged.
Result<std::span<const float>> f32_values(const Tensor& tensor) {
    if (tensor.type != ElementType::f32) {
        return fail(std::string("the tensor holds ") + element_type_name(tensor.type) + " values, not f32");
    }
    return std::span<const float>(tensor.f32);
}

}  // namespace qf::onnx
