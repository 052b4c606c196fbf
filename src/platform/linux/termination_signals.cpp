/*
 * Turns SIGTERM and SIGINT into calls of a request on the main loop. A shared Watch holds Asio's
 * signal set and re-arms its wait after each signal, while the owning TerminationSignals clears
 * the set when dropped.
 */
#include "platform/linux/termination_signals.hpp"

#include <csignal>
#include <exception>

#include <asio/signal_set.hpp>

#include "platform/main_loop.hpp"

namespace qf {

struct TerminationSignals::Watch : std::enable_shared_from_this<TerminationSignals::Watch> {
    Watch(asio::io_context& io, std::function<void()> request) : signals(io), on_request(std::move(request)) {}

    asio::signal_set signals;
    std::function<void()> on_request;

    void wait() {
        // A weak reference: a wait that the drop cancels may still be queued on the loop.
        signals.async_wait([weak = weak_from_this()](const asio::error_code& ec, int) {
            auto self = weak.lock();
            if (ec || !self) return;
            // `self` keeps the Watch alive through the request, even when the request drops its
            // owner.
            self->on_request();
            self->wait();
        });
    }
};

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::watch(MainLoop& main_loop,
                                                                      std::function<void()> on_request) {
    // Asio's adds throw on failure; if the second one does, destroying the Watch also gives
    // SIGTERM back.
    try {
        auto watch = std::make_shared<Watch>(main_loop.io(), std::move(on_request));
        watch->signals.add(SIGTERM);
        watch->signals.add(SIGINT);
        watch->wait();
        return std::unique_ptr<TerminationSignals>(new TerminationSignals(std::move(watch)));
    } catch (const std::exception& e) {
        return fail(std::string("cannot catch the termination signals: ") + e.what());
    }
}

TerminationSignals::~TerminationSignals() {
    asio::error_code ignored;
    m_watch->signals.clear(ignored);
    m_watch->signals.cancel(ignored);
}

}  // namespace qf
