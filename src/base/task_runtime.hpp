#pragma once
// The program's task runtime: a small pool of worker threads that run short tasks and
// timers. Blocking work (model runs, HTTP requests, device joins) goes to a thread of its
// own with spawn_blocking, never onto the pool. Blocking work that outside callers may ask
// for without bound (the pages' commands that wait for the network or the browser) goes
// to spawn_queued, which runs a few at a time in each of a few lanes: work of one lane
// never waits behind another lane's.

#include <array>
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

// How many pieces of queued blocking work run at once in one lane; each holds a thread
// while it waits.
inline constexpr std::size_t QUEUED_BLOCKING_THREADS = 4;
// How many lanes of queued blocking work there are: at most this many times
// QUEUED_BLOCKING_THREADS threads run queued work.
inline constexpr std::size_t QUEUE_LANES = 8;

// A lane of queued blocking work, below QUEUE_LANES: the caller's kind of work.
struct QueueLane {
    std::size_t index = 0;
};

class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t workers = 4, std::size_t queued_blocking_threads = QUEUED_BLOCKING_THREADS);
    // Stops the pool and joins its threads, drops the tasks and queued work still waiting,
    // and waits for the blocking and queued work that runs.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    void spawn(std::function<void()> task);
    TimerHandle spawn_after(std::chrono::nanoseconds delay, std::function<void()> task);
    TimerHandle spawn_at(MonotonicInstant at, std::function<void()> task);

    // Runs `work` on a thread of its own at once. The runtime's end waits for it, so it
    // must end by itself within its own time limits; once the end has begun, nothing starts.
    [[nodiscard]] Status spawn_blocking(std::function<void()> work);

    // Runs `work` on a thread of its own as soon as fewer than `queued_blocking_threads`
    // pieces of queued work of its lane run; until then it waits its turn behind the lane's
    // earlier work, first come first served. A thread that finishes one piece takes the
    // lane's next. Never blocks the caller. Fails when a thread was due and none could be
    // made, or for a lane that does not exist. Work still waiting when the runtime ends is
    // dropped; the end waits for the work that runs, so each piece must end by itself
    // within its own time limits.
    [[nodiscard]] Status spawn_queued(std::function<void()> work, QueueLane lane = {});

    [[nodiscard]] asio::io_context& io() { return m_io; }

private:
    struct Queue;

    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
    // Shared with the threads that run queued work: after their last piece they still
    // let go of it once the runtime has ended.
    std::array<std::shared_ptr<Queue>, QUEUE_LANES> m_queues;
    // The blocking work's: a queue whose work never waits for a turn.
    std::shared_ptr<Queue> m_blocking;

    static Status start(const std::shared_ptr<Queue>& queue, std::function<void()> work);
};

}  // namespace qf
