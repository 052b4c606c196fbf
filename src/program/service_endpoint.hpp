#pragma once
// Where the program sends the service's requests and which certificates it trusts there.
//
// A build reaches the service its build settings name (QUILLFEN_API_BASE_URL, and
// QUILLFEN_API_CA_FILE when a local build trusts one CA of its own). Only in test mode may a
// service file move it, and then only to a server on this machine: a program's command line
// never sends a user's session to another server.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace qf {

struct ServiceEndpoint {
    std::string base_url;                          // "https://host[:port]", no trailing slash
    std::optional<std::filesystem::path> ca_file;  // the only trusted roots; none: the system's
    bool operator==(const ServiceEndpoint&) const = default;
};

// The build's own endpoint.
[[nodiscard]] ServiceEndpoint build_service_endpoint();

// A service file is at most this large.
inline constexpr std::size_t SERVICE_FILE_MAX_BYTES = 64 * 1024;

// A test's service file, one JSON object {"base_url", "ca_file"} (the service double writes
// one as double.json; other members are ignored). The base must be https on 127.0.0.1,
// [::1] or localhost, with no path; the CA file an absolute path to a file that exists.
// Fails with what is wrong, prefixed by "service file PATH: ".
[[nodiscard]] Result<ServiceEndpoint> read_service_file(const std::filesystem::path& path);

}  // namespace qf
