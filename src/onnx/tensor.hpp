#pragma once
// Tensors of the model runner: f32 for the data a model computes on, i64 for the shapes,
// axes and pads a model carries as constants.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qf::onnx {

enum class ElementType { f32, i64 };

[[nodiscard]] const char* element_type_name(ElementType type);

using Shape = std::vector<std::int64_t>;

// Stands for a symbolic dimension while a model is planned; never present in a run.
inline constexpr std::int64_t UNKNOWN_DIM = -1;

// No tensor may hold more elements than this (1 GiB of f32, hours of audio rows); it stops
// a damaged model from asking for absurd buffers.
inline constexpr std::int64_t MAX_TENSOR_ELEMENTS = std::int64_t{1} << 28;

// The number of elements of a shape; fails on a negative dimension or past MAX_TENSOR_ELEMENTS.
[[nodiscard]] Result<std::int64_t> checked_element_count(std::span<const std::int64_t> shape);

// Element count of a shape already checked.
[[nodiscard]] std::int64_t element_count(std::span<const std::int64_t> shape);

// "[3, 576]"; unknown dimensions print as "?".
[[nodiscard]] std::string shape_text(std::span<const std::int64_t> shape);

// An owning tensor: the result of a run and the constants of a model.
struct Tensor {
    ElementType type = ElementType::f32;
    Shape shape;
    std::vector<float> f32;         // used when type is f32
    std::vector<std::int64_t> i64;  // used when type is i64

    [[nodiscard]] static Tensor of_f32(Shape shape, std::vector<float> values);
    [[nodiscard]] static Tensor of_i64(Shape shape, std::vector<std::int64_t> values);
    [[nodiscard]] std::int64_t count() const { return element_count(shape); }
};

// The values of an f32 tensor; fails for any other element type.
[[nodiscard]] Result<std::span<const float>> f32_values(const Tensor& tensor);

// An f32 input of a run: borrowed values in row-major order.
struct TensorView {
    Shape shape;
    std::span<const float> values;
};

}  // namespace qf::onnx
