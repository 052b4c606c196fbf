#pragma once
// The system's requests to end the program: SIGTERM (a session ending, a service manager,
// `kill`) and SIGINT (Ctrl+C in a terminal). Each is taken as the program's own quit: the
// signal only wakes the main loop, which then runs the request there like any other work,
// so the program ends through its loop and its normal teardown. Nothing but Asio's own
// async-signal-safe notification runs in the signal handler.

#include <functional>
#include <memory>

#include "base/result.hpp"

namespace qf {

class MainLoop;

class TerminationSignals {
public:
    // Catches both signals from now on and runs `on_request` on the main loop for each; one
    // that comes before the loop runs is handled once it runs. Must be dropped before the
    // main loop.
    [[nodiscard]] static Result<std::unique_ptr<TerminationSignals>> watch(MainLoop& main_loop,
                                                                           std::function<void()> on_request);
    // The signals take their default effect again.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    struct Watch;

private:
    explicit TerminationSignals(std::shared_ptr<Watch> watch) : m_watch(std::move(watch)) {}
    std::shared_ptr<Watch> m_watch;
};

}  // namespace qf
