#include "upload/request_in_flight.hpp"

#include "base/no_destructor.hpp"
#include "base/thread.hpp"

namespace qf {

namespace detail {

// Never destroyed, like the other thread counts: an upload still running as the program
// ends counts itself out while the process exits.
ThreadCount& upload_threads() {
    static NoDestructor<ThreadCount> threads;
    return *threads;
}

}  // namespace detail

Result<std::shared_ptr<RequestInFlight>> RequestInFlight::start(std::shared_ptr<HttpClient> client,
                                                                HttpRequest request,
                                                                std::shared_ptr<HttpCancel> cancel) {
    std::shared_ptr<RequestInFlight> flight(new RequestInFlight(std::move(cancel)));
    auto count = std::make_shared<ThreadCount::Entry>(detail::upload_threads());
    // The thread owns what it sends; the caller may stop watching (or be gone) before it ends.
    auto body = [flight, count, client = std::move(client),
                 request = std::move(request)]() mutable {
        HttpReply reply = client->send(request, flight->m_cancel.get(), &flight->m_progress);
        flight->m_reply.set(std::move(reply));
        flight->m_reply.notify_all();
        // The client and the body source go before the thread stops counting.
        client.reset();
        request = HttpRequest{};
        count.reset();
    };
    TRY(spawn_detached(std::move(body)));
    return flight;
}

std::optional<HttpReply> RequestInFlight::wait_until(MonotonicInstant deadline) {
    auto reply = m_reply.lock();
    if (!reply.wait_until(deadline, [](const std::optional<HttpReply>& r) { return r.has_value(); })) {
        return std::nullopt;
    }
    return *reply;
}

bool wait_for_upload_threads_for_test(std::chrono::milliseconds timeout) {
    return detail::upload_threads().wait_for_none(timeout);
}

}  // namespace qf
