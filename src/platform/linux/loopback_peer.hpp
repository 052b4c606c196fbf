#pragma once
// Who is at the other end of a loopback TCP connection. Any local user can connect to a
// port on 127.0.0.1, and a page's one-time launch address sits on the browser's command
// line, which other users can read; so the page server serves only its own user.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace qf {

// An IPv4 address (host byte order) and port.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// The user owning the socket at `peer` that is connected to `local`, from the kernel's
// table of this machine's TCP sockets. Fails when the table cannot be read or holds no such
// socket (the peer may have gone already).
[[nodiscard]] Result<uid_t> loopback_peer_uid(Ipv4Endpoint local, Ipv4Endpoint peer);

// The same lookup in the text of such a table (/proc/net/tcp).
[[nodiscard]] std::optional<uid_t> peer_uid_in_tcp_table(std::string_view table, Ipv4Endpoint local,
                                                         Ipv4Endpoint peer);

}  // namespace qf
