/*
 * Picks the service's address and trusted CA file, either from the build settings or from a JSON
 * service file. The file passes through size, JSON and member type checks before its values are
 * judged, and the first failure ends the reading. The caller then gets that error with the file's
 * path in front.
 */
#include "program/service_endpoint.hpp"

#include <array>
#include <string_view>

#include "base/build_config.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace qf {

namespace {

constexpr std::string_view HTTPS = "https://";
constexpr std::array<std::string_view, 3> LOOPBACK_HOSTS = {"127.0.0.1", "[::1]", "localhost"};

// A port of 1 to 65535 in decimal digits.
bool valid_port(std::string_view port) {
    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow. Leading
    // zeros pass: "00443" counts as 443.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    unsigned value = 0;
    for (const char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    return value >= 1 && value <= 65535;
}

// "https://" and a loopback host with an optional port, nothing else.
Status check_base_url(std::string_view url) {
    if (!url.starts_with(HTTPS)) return fail("base_url must begin with https://");
    const std::string_view authority = url.substr(HTTPS.size());
    // Without a port the whole authority is the host. "[::1]" ends in a bracket and stays whole,
    // while "[::1]:8443" splits into "[::1]" and "8443".
    std::string_view host = authority;
    // The last colon separates the port, unless it is inside the brackets of [::1].
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && !authority.ends_with("]")) {
        host = authority.substr(0, colon);
        // A path after the port fails here too, as "8443/v1" is not all digits.
        if (!valid_port(authority.substr(colon + 1))) return fail("base_url has no valid port");
    }
    // The match is exact and case-sensitive, so "localhost/", "localhost.example" and
    // "user@localhost" are all refused.
    for (const std::string_view loopback : LOOPBACK_HOSTS) {
        if (host == loopback) return {};
    }
    return fail("base_url must name 127.0.0.1, [::1] or localhost, and nothing after the port");
}

Result<ServiceEndpoint> parse_service_file(const std::filesystem::path& path) {
    const FileTail read = TRY(read_file_tail(path, SERVICE_FILE_MAX_BYTES));
    // Checked before parsing, so an oversized file is reported as too large and not as bad JSON.
    if (read.size > SERVICE_FILE_MAX_BYTES) {
        return fail("larger than " + std::to_string(SERVICE_FILE_MAX_BYTES) + " bytes");
    }
    const Json file = TRY(parse_json(read.bytes));
    if (!file.is_object()) return fail("not a JSON object");
    const auto base_url = file.find("base_url");
    const auto ca_file = file.find("ca_file");
    if (base_url == file.end() || !base_url->is_string()) return fail("base_url must be a string");
    if (ca_file == file.end() || !ca_file->is_string()) return fail("ca_file must be a string");
    ServiceEndpoint endpoint{base_url->get<std::string>(), std::filesystem::path(ca_file->get<std::string>())};
    TRY(check_base_url(endpoint.base_url));
    if (!endpoint.ca_file->is_absolute()) return fail("ca_file must be an absolute path");
    // With an error code the check does not throw: a missing or unreachable path gives false and
    // becomes an ordinary failure.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*endpoint.ca_file, ec)) return fail("ca_file is not a file");
    return endpoint;
}

}  // namespace

ServiceEndpoint build_service_endpoint() {
    ServiceEndpoint endpoint{build::API_BASE_URL, std::nullopt};
    if (const std::string_view ca_file = build::API_CA_FILE; !ca_file.empty()) endpoint.ca_file = ca_file;
    return endpoint;
}

Result<ServiceEndpoint> read_service_file(const std::filesystem::path& path) {
    return TRY_PREFIXED("service file " + path.string() + ": ", parse_service_file(path));
}

}  // namespace qf
