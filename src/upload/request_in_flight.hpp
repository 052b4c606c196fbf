#pragma once
// A request sent on a thread of its own while its caller watches the clock: the uploads'
// watches give up on a request that stalls or never answers, without waiting for the HTTP
// client's own time limit.

#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/thread_count.hpp"
#include "platform/http.hpp"

namespace qf {

using HttpReply = Result<HttpResponse, HttpError>;

class RequestInFlight {
public:
    // Starts sending on a new thread; fails with the system's text when none can be made.
    // `cancel` ends the request when set (the caller may set it too).
    [[nodiscard]] static Result<std::shared_ptr<RequestInFlight>> start(std::shared_ptr<HttpClient> client,
                                                                        HttpRequest request,
                                                                        std::shared_ptr<HttpCancel> cancel);

    // The reply once it has come, waiting until `deadline` at most; none before then.
    [[nodiscard]] std::optional<HttpReply> wait_until(MonotonicInstant deadline);

    // How far the server has taken the request, as the client last reported it.
    [[nodiscard]] HttpPeerProgress peer_progress() { return m_progress.read(); }

    // Drops the request: its thread ends as soon as the client notices, and nothing waits
    // for it.
    void cancel() { m_cancel->cancel(); }

private:
    explicit RequestInFlight(std::shared_ptr<HttpCancel> cancel) : m_cancel(std::move(cancel)) {}

    std::shared_ptr<HttpCancel> m_cancel;
    HttpProgressSlot m_progress;
    Guarded<std::optional<HttpReply>> m_reply;
};

// Test hook: waits until no thread of an upload (a request in flight or a stream's request
// task) runs any more; false on timeout.
[[nodiscard]] bool wait_for_upload_threads_for_test(std::chrono::milliseconds timeout);

namespace detail {
// The threads of uploads, for the test hook above.
[[nodiscard]] ThreadCount& upload_threads();
}  // namespace detail

}  // namespace qf
