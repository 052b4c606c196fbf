#pragma once
// The installation client id: made once, kept in "client-id" in the app data folder and
// sent with every sign-in request.

#include <array>
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace qf {

inline constexpr const char* CLIENT_ID_FILE_NAME = "client-id";
inline constexpr const char* CLIENT_ID_PREFIX = "windows_";

// The stored id (trimmed; any non-blank content counts), or a new one written first. Fails
// with "cannot locate a config directory", "create config dir: ...", "write client id: ..."
// or the random source's failure; an id is returned only once it is kept.
[[nodiscard]] Result<std::string> client_id();

// 32 lower-case hexadecimal digits, byte 0 first.
[[nodiscard]] std::string uuid_simple_hex(const std::array<std::uint8_t, 16>& bytes);

}  // namespace qf
