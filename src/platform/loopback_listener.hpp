#pragma once
// A TCP listener on 127.0.0.1 for a browser that comes back to the program: it reads the
// first line of each request and writes the answer a handler gives for it.
//
// Connections are served side by side, each with its own read deadline, so a connection
// that sends nothing (or sends its line in pieces) never holds up another; the whole wait
// has one deadline of its own. Connections of other local users are closed unanswered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace qf {

struct LoopbackServeOptions {
    // The whole wait ends here (the system's monotonic clock).
    MonotonicInstant deadline;
    // How long one connection may take to send its request line, from its accept.
    std::chrono::milliseconds read_timeout{10'000};
    // The most bytes read from one connection before its line is taken as it is.
    std::size_t max_line_bytes = 4096;
    // How long an answered connection is kept to take in the rest of its request, so that
    // closing it does not reset the answer on its way to the browser.
    std::chrono::milliseconds linger{1'000};
    // Ends the wait early when a stop is requested, before or during it.
    std::stop_token stop;
};

enum class LoopbackVerdict { Continue, Done };

struct LoopbackAnswer {
    std::string response;  // the whole HTTP response
    LoopbackVerdict verdict = LoopbackVerdict::Continue;
};

// Called on the serving thread, once per connection, with what it sent: its first line up
// to and with the line feed; or the bytes that came before the peer stopped sending, or
// max_line_bytes of them; or nothing when the read failed or the read deadline passed
// first (a line cut by time never reaches the handler).
using LoopbackHandler = std::function<LoopbackAnswer(std::string_view request)>;

enum class LoopbackServeError {
    TimedOut,      // the deadline passed first; open connections were dropped unanswered
    AcceptFailed,  // the system refused to accept a connection for a lasting reason
    Stopped,       // a stop was requested first; open connections were dropped unanswered
};

class LoopbackListener {
public:
    // Closes the listener and every connection it still holds.
    virtual ~LoopbackListener() = default;

    [[nodiscard]] virtual std::uint16_t port() const = 0;

    // Serves until the handler answers Done or the wait ends; then the listener is closed
    // (one wait per listener). The answered connection is written, shut down for sending
    // and drained for at most `linger` before serve returns.
    [[nodiscard]] virtual Result<void, LoopbackServeError> serve(const LoopbackServeOptions& options,
                                                                const LoopbackHandler& handler) = 0;
};

class LoopbackNetwork {
public:
    virtual ~LoopbackNetwork() = default;
    // A listener on 127.0.0.1 at a port the system chooses; fails with the system's text.
    [[nodiscard]] virtual Result<std::unique_ptr<LoopbackListener>> listen() = 0;
};

}  // namespace qf
