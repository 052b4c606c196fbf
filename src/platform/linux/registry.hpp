#pragma once
#include <filesystem>
#include <optional>

#include "platform/registry.hpp"

namespace qf {

// The registry's stand-in on Linux: one JSON file (main puts it in the app-data folder) mapping "HIVE\key path" to its values, each a type number and its
// bytes in hex. A key holding no value counts as missing when opened for reading; opened for
// writing it always exists, as the system's standard keys do.
class FileRegistry final : public Registry {
public:
    // Without a file every operation fails as if the key did not exist.
    explicit FileRegistry(std::optional<std::filesystem::path> file);

    Result<std::unique_ptr<RegistryKey>, std::int32_t> open_key(RegistryHive hive, std::string_view path,
                                                               RegistryAccess access) override;
    std::int32_t get_string_value(RegistryHive hive, std::string_view key_path, std::string_view name,
                                  std::span<char16_t> buffer, std::uint32_t& size_bytes) override;

    class Key;

private:
    std::optional<std::filesystem::path> m_file;
};

}  // namespace qf
