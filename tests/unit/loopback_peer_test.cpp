#include "platform/linux/loopback_peer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

constexpr std::uint32_t LOOPBACK = 0x7F000001;
constexpr std::uint32_t OTHER_LOOPBACK = 0x7F000002;

// A server on 127.0.0.1:8080 (1F90) with two clients: one at 127.0.0.1:40000 (9C40) owned
// by 1000, one at 127.0.0.2:40001 (9C41) owned by 1001; the server's own accepted sockets
// (uid 0) have the same addresses the other way round.
const std::string TABLE =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 11 1 0 100 0 0 10 0\n"
    "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 12 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 13 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:1F90 0200007F:9C41 01 00000000:00000000 00:00000000 00000000     0        0 14 1 0 20 4 30 10 -1\n"
    "   4: 0200007F:9C41 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 15 1 0 20 4 30 10 -1\n"
    "   5: 0100007F:9C42 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  12x4        0 16 1 0 20 4 30 10 -1";

TEST(PeerUidInTcpTable, FindsThePeersOwnRowOnly) {
    const Ipv4Endpoint server{LOOPBACK, 8080};
    struct Case {
        const char* name;
        Ipv4Endpoint peer;
        std::optional<uid_t> uid;
    };
    for (const Case& c : {
             Case{"client on 127.0.0.1", {LOOPBACK, 40000}, 1000},
             Case{"client on another loopback address", {OTHER_LOOPBACK, 40001}, 1001},
             Case{"same port, other address", {OTHER_LOOPBACK, 40000}, std::nullopt},
             Case{"unknown port", {LOOPBACK, 40005}, std::nullopt},
             Case{"unreadable uid", {LOOPBACK, 40002}, std::nullopt},
         }) {
        EXPECT_EQ(peer_uid_in_tcp_table(TABLE, server, c.peer), c.uid) << c.name;
    }
    // Asked from the client's side, the server's accepted socket is the peer.
    EXPECT_EQ(peer_uid_in_tcp_table(TABLE, {LOOPBACK, 40000}, server), 0u);
    EXPECT_EQ(peer_uid_in_tcp_table("", server, {LOOPBACK, 40000}), std::nullopt);
}

}  // namespace
}  // namespace qf
