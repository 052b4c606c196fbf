#include "base/task_runtime.hpp"

#include <atomic>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/thread.hpp"

namespace qf {

struct TimerHandle::State {
    explicit State(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::atomic<bool> cancelled{false};
};

void TimerHandle::cancel() {
    if (!m_state) return;
    // The flag makes the cancel final at once: a timer that fires meanwhile finds it and
    // does nothing. The timer itself belongs to the pool's context, so it is cancelled there,
    // where no second thread touches it.
    m_state->cancelled.store(true);
    auto state = m_state;
    asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
}

TaskRuntime::TaskRuntime(std::size_t workers) : m_work(asio::make_work_guard(m_io)) {
    if (workers == 0) workers = 1;
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            m_threads.emplace_back([this] {
                for (;;) {
                    try {
                        m_io.run();
                        return;
                    } catch (...) {
                        // A task that throws must not take the pool down; the pool goes on.
                    }
                }
            });
        } catch (const std::system_error&) {
            break;  // fewer workers than asked; the pool still runs with what it has
        }
    }
}

TaskRuntime::~TaskRuntime() {
    m_work.reset();
    m_io.stop();
    for (auto& t : m_threads) {
        if (t.joinable()) t.join();
    }
}

void TaskRuntime::spawn(std::function<void()> task) { asio::post(m_io, std::move(task)); }

TimerHandle TaskRuntime::spawn_at(MonotonicInstant at, std::function<void()> task) {
    TimerHandle handle;
    handle.m_state = std::make_shared<TimerHandle::State>(m_io);
    handle.m_state->timer.expires_at(at);
    handle.m_state->timer.async_wait([state = handle.m_state, task = std::move(task)](const std::error_code& ec) {
        if (!ec && !state->cancelled.load()) task();
    });
    return handle;
}

TimerHandle TaskRuntime::spawn_after(std::chrono::nanoseconds delay, std::function<void()> task) {
    return spawn_at(std::chrono::steady_clock::now() + delay, std::move(task));
}

Status TaskRuntime::spawn_blocking(std::function<void()> work) { return spawn_detached(std::move(work)); }

}  // namespace qf
