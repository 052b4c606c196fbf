#pragma once
// The program's task runtime: a small pool of worker threads that run short tasks and
// timers. Blocking work (model runs, HTTP requests, device joins) goes to a thread of its
// own with spawn_blocking, never onto the pool.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "base/result.hpp"
#include "base/clock.hpp"

namespace qf {

// Cancels a pending timer task; a task already running is not stopped. A handle must not
// outlive its runtime.
class TimerHandle {
public:
    TimerHandle() = default;
    void cancel();

private:
    friend class TaskRuntime;
    struct State;
    std::shared_ptr<State> m_state;
};

class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t workers = 4);
    ~TaskRuntime();  // stops the pool and joins its threads; pending tasks are dropped
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    void spawn(std::function<void()> task);
    TimerHandle spawn_after(std::chrono::nanoseconds delay, std::function<void()> task);
    TimerHandle spawn_at(MonotonicInstant at, std::function<void()> task);

    // Runs `work` on a detached thread of its own.
    [[nodiscard]] Status spawn_blocking(std::function<void()> work);

    [[nodiscard]] asio::io_context& io() { return m_io; }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
};

}  // namespace qf
