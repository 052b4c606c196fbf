/*
 * Names hives and applies the string getter's rules to one stored value: its bytes become UTF-16
 * units, get a NUL if they lack one, and are then measured and copied.
 */
#include "platform/registry.hpp"

#include <algorithm>

namespace qf {

std::string_view registry_hive_name(RegistryHive hive) {
    return hive == RegistryHive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

std::int32_t copy_registry_string(const RegistryValue& value, std::span<char16_t> buffer, std::uint32_t& size_bytes) {
    if (value.type != RegistryValueType::String) return REGISTRY_UNSUPPORTED_TYPE;
    // An odd last byte is kept as a unit of its own, as the system rounds up.
    std::u16string units((value.data.size() + 1) / 2, u'\0');
    for (std::size_t i = 0; i < value.data.size(); ++i) {
        auto byte = static_cast<char16_t>(static_cast<unsigned char>(value.data[i]));
        // The low byte comes first: bytes 41 00 42 give units 0x0041 and 0x0042, and with the
        // added NUL the size needed is 6.
        units[i / 2] = static_cast<char16_t>(units[i / 2] | (i % 2 == 0 ? byte : byte << 8));
    }
    if (units.empty() || units.back() != u'\0') units.push_back(u'\0');
    const auto needed = static_cast<std::uint32_t>(units.size() * 2);
    const std::uint32_t given = size_bytes;
    // Set before the returns below, so a caller can learn the size from a failed or empty-buffer
    // call.
    size_bytes = needed;
    if (buffer.empty()) return REGISTRY_OK;
    if (given < needed || buffer.size() < units.size()) return REGISTRY_MORE_DATA;
    std::copy(units.begin(), units.end(), buffer.begin());
    return REGISTRY_OK;
}

}  // namespace qf
