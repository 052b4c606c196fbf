#pragma once
// The system's registry: keys under a hive hold named values of a type and raw bytes.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qf {

enum class RegistryHive { CurrentUser, LocalMachine };

// "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE".
[[nodiscard]] std::string_view registry_hive_name(RegistryHive hive);

// The system's value types; the numbers are the system's.
enum class RegistryValueType : std::uint32_t {
    String = 1,        // UTF-16LE text, normally with its terminating NUL
    ExpandString = 2,
    Binary = 3,
    Dword = 4,
    MultiString = 7,
};

struct RegistryValue {
    RegistryValueType type = RegistryValueType::String;
    std::string data;  // the bytes as stored

    bool operator==(const RegistryValue&) const = default;
};

// Result codes as the system gives them.
inline constexpr std::int32_t REGISTRY_OK = 0;
inline constexpr std::int32_t REGISTRY_FILE_NOT_FOUND = 2;
inline constexpr std::int32_t REGISTRY_ACCESS_DENIED = 5;
inline constexpr std::int32_t REGISTRY_BAD_DATABASE = 1009;
inline constexpr std::int32_t REGISTRY_MORE_DATA = 234;
inline constexpr std::int32_t REGISTRY_UNSUPPORTED_TYPE = 1630;

enum class RegistryAccess { QueryValue, SetValue };

// An open key; dropping it closes it.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    // Whether the value exists: REGISTRY_OK, or the failure code. Neither type nor data is read.
    [[nodiscard]] virtual std::int32_t query_value(std::string_view name) = 0;
    [[nodiscard]] virtual std::int32_t set_value(std::string_view name, const RegistryValue& value) = 0;
    [[nodiscard]] virtual std::int32_t delete_value(std::string_view name) = 0;
};

class Registry {
public:
    virtual ~Registry() = default;

    // Opens an existing key, or gives the failure code.
    [[nodiscard]] virtual Result<std::unique_ptr<RegistryKey>, std::int32_t> open_key(RegistryHive hive,
                                                                                     std::string_view path,
                                                                                     RegistryAccess access) = 0;

    // Reads a value of type String only, as the system's one-call getter does. `size_bytes`
    // goes in as the buffer's size in bytes and comes out as the size the data needs, its
    // terminating NUL included (one is added when the stored bytes lack it). With an empty
    // buffer only the size is reported; a buffer too small gives REGISTRY_MORE_DATA; a value
    // of another type gives REGISTRY_UNSUPPORTED_TYPE.
    [[nodiscard]] virtual std::int32_t get_string_value(RegistryHive hive, std::string_view key_path,
                                                        std::string_view name, std::span<char16_t> buffer,
                                                        std::uint32_t& size_bytes) = 0;
};

// The getter's rules applied to one stored value; shared by the implementations.
[[nodiscard]] std::int32_t copy_registry_string(const RegistryValue& value, std::span<char16_t> buffer,
                                                std::uint32_t& size_bytes);

}  // namespace qf
