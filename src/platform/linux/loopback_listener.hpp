#pragma once
// The loopback listener on the system's sockets: one poll loop on the caller's thread
// serves the listening socket and every open connection.

#include "platform/loopback_listener.hpp"

namespace qf {

class SocketLoopbackNetwork final : public LoopbackNetwork {
public:
    Result<std::unique_ptr<LoopbackListener>> listen() override;
};

}  // namespace qf
