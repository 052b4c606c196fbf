#pragma once
// Hashing, encodings and the system's random source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qf {

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

[[nodiscard]] std::string base64_encode(std::string_view bytes);
// base64url (RFC 4648 section 5) without padding.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);

// Fills the buffer from the operating system's generator; fails rather than fall back.
[[nodiscard]] Status random_bytes(void* buffer, std::size_t size);

// The operating system's generator itself, without the test hook (one file per system).
[[nodiscard]] Status system_random_bytes(void* buffer, std::size_t size);

// Test hook: the next `count` draws fail as if the system's generator refused.
void fail_next_random_draws_for_test(int count);

// A random UUID, version 4, as 32 lower-case hexadecimal digits without hyphens.
[[nodiscard]] Result<std::string> random_uuid_v4_hex();

// Constant-time comparison of two byte strings of equal length.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace qf
