#pragma once
// Errors are values: every fallible operation returns a Result.

#include <expected>
#include <string>
#include <utility>

namespace qf {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

// Success without a value.
using Status = Result<void>;

template <class E>
[[nodiscard]] std::unexpected<std::decay_t<E>> fail(E&& error) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

[[nodiscard]] inline std::unexpected<std::string> fail(const char* error) {
    return std::unexpected<std::string>(std::string(error));
}

}  // namespace qf
