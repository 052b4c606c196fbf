#pragma once
// Errors are values: every fallible operation returns a Result.

#include <expected>
#include <string>
#include <type_traits>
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

namespace detail {
// The value of a result known to hold one, moved out; nothing for a Status.
template <class R, class T = typename std::remove_cvref_t<R>::value_type>
T take_value(R&& result) {
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}
}  // namespace detail

}  // namespace qf

// Forwarding an error in one line, in the enclosing function's own result:
//   auto text = TRY(read_file(path));          // the value, or return its error
//   TRY(write_file_atomic(path, bytes));       // a Status
//   TRY_PREFIXED("write settings: ", write_file_atomic(path, bytes));
// The error types must agree; TRY_PREFIXED needs a text error. TRY on a named result moves
// its value out; on a const reference to a kept result it copies the value. (A GNU statement expression,
// which both g++ and clang accept; __extension__ keeps -Wpedantic quiet about it.)
#define TRY(...)                                                                            \
    __extension__({                                                                         \
        auto&& qf_try_result_ = (__VA_ARGS__);                                              \
        if (!qf_try_result_) return ::qf::fail(std::move(qf_try_result_).error());          \
        ::qf::detail::take_value(std::move(qf_try_result_));                                \
    })

#define TRY_PREFIXED(prefix, ...)                                                           \
    __extension__({                                                                         \
        auto&& qf_try_result_ = (__VA_ARGS__);                                              \
        if (!qf_try_result_) return ::qf::fail(std::string(prefix) + qf_try_result_.error()); \
        ::qf::detail::take_value(std::move(qf_try_result_));                                \
    })
