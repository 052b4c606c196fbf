#pragma once
// The installed-package queries of the operating system.

#include <cstdint>
#include <optional>
#include <string>

namespace qf {

// Codes of the package-name query.
inline constexpr std::uint32_t PACKAGE_QUERY_OK = 0;
inline constexpr std::uint32_t PACKAGE_QUERY_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t PACKAGE_QUERY_NO_PACKAGE = 15700;

// Result codes of the runtime-class activation.
inline constexpr std::int32_t ACTIVATION_OK = 0;
inline constexpr std::int32_t ACTIVATION_NOT_INITIALIZED = static_cast<std::int32_t>(0x800401F0);

class PackageApi {
public:
    virtual ~PackageApi() = default;

    // The package full name of the process. With `buffer` null or `length` too small it
    // answers PACKAGE_QUERY_INSUFFICIENT_BUFFER and sets `length` to the units needed,
    // the terminating NUL included; without a package it answers PACKAGE_QUERY_NO_PACKAGE.
    virtual std::uint32_t get_current_package_full_name(std::uint32_t& length, char16_t* buffer) = 0;

    // Activates the application-data runtime class; ACTIVATION_NOT_INITIALIZED when the
    // calling thread's process has no multithreaded apartment yet.
    virtual std::int32_t activate_application_data() = 0;

    // Gives the process a multithreaded apartment.
    virtual std::int32_t increment_mta_usage() = 0;

    // Reads the package's local folder path through the activated class; none when a step
    // fails or yields no object.
    virtual std::optional<std::u16string> read_local_folder_path() = 0;
};

// The system's answer. This Linux build never runs as an installed package.
[[nodiscard]] PackageApi& system_package_api();

}  // namespace qf
