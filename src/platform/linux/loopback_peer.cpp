#include "platform/linux/loopback_peer.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.hpp"

namespace qf {
namespace {

// The table writes an address as the hexadecimal of its four bytes in network order read
// as one native integer, and the port as plain hexadecimal: "0100007F:1F90" on this
// machine for 127.0.0.1:8080.
std::string table_form(Ipv4Endpoint endpoint) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(htonl(endpoint.address)),
                  static_cast<unsigned>(endpoint.port));
    return text;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ') ++end;
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

}  // namespace

std::optional<uid_t> peer_uid_in_tcp_table(std::string_view table, Ipv4Endpoint local, Ipv4Endpoint peer) {
    // Columns: sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when,
    // retrnsmt, uid, ... The peer's own row has the peer as its local address.
    const std::string peer_side = table_form(peer);
    const std::string our_side = table_form(local);
    std::size_t at = table.find('\n');  // the first line names the columns
    while (at != std::string_view::npos && at < table.size()) {
        const std::size_t end = table.find('\n', at + 1);
        const std::string_view line = table.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
        at = end;
        const auto fields = fields_of(line);
        if (fields.size() < 8 || fields[1] != peer_side || fields[2] != our_side) continue;
        uid_t uid = 0;
        const auto [rest, error] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (error != std::errc() || rest != fields[7].data() + fields[7].size()) return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

Result<uid_t> loopback_peer_uid(Ipv4Endpoint local, Ipv4Endpoint peer) {
    auto table = TRY_PREFIXED("cannot read the TCP table: ", read_file("/proc/net/tcp"));
    auto uid = peer_uid_in_tcp_table(table, local, peer);
    if (!uid) return fail("no such connection in the TCP table");
    return *uid;
}

}  // namespace qf
