#pragma once
// Strict readers of the members of the service's JSON payloads: a missing member takes
// its default, a member of the wrong type or out of its type's range is an error.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qf {

[[nodiscard]] Result<std::string> member_string(const Json& object, const char* key,
                                                std::optional<std::string> fallback);
// A string or null (null and absent give none).
[[nodiscard]] Result<std::optional<std::string>> member_nullable_string(const Json& object, const char* key);
[[nodiscard]] Result<bool> member_bool(const Json& object, const char* key, std::optional<bool> fallback);
[[nodiscard]] Result<std::int64_t> member_i64(const Json& object, const char* key,
                                              std::optional<std::int64_t> fallback);
[[nodiscard]] Result<std::uint32_t> member_u32(const Json& object, const char* key,
                                               std::optional<std::uint32_t> fallback);

}  // namespace qf
