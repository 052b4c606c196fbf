#include "upload/request_in_flight.hpp"

#include "base/thread.hpp"

namespace qf {

namespace {

Guarded<int> g_upload_threads{0};

}  // namespace

namespace detail {

UploadThreadCount::UploadThreadCount() { ++*g_upload_threads.lock(); }

UploadThreadCount::~UploadThreadCount() {
    --*g_upload_threads.lock();
    g_upload_threads.notify_all();
}

}  // namespace detail

Result<std::shared_ptr<RequestInFlight>> RequestInFlight::start(std::shared_ptr<HttpClient> client,
                                                                HttpRequest request,
                                                                std::shared_ptr<HttpCancel> cancel) {
    std::shared_ptr<RequestInFlight> flight(new RequestInFlight(std::move(cancel)));
    auto count = std::make_shared<detail::UploadThreadCount>();
    // The thread owns what it sends; the caller may stop watching (or be gone) before it ends.
    auto body = [flight, count, client = std::move(client),
                 request = std::move(request)]() mutable {
        HttpReply reply = client->send(request, flight->m_cancel.get());
        *flight->m_reply.lock() = std::move(reply);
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
    auto count = g_upload_threads.lock();
    return count.wait_for(timeout, [](int n) { return n == 0; });
}

}  // namespace qf
