#include "base/task_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <string>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/guarded.hpp"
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

struct TaskRuntime::Queue {
    struct Waiting {
        std::deque<std::function<void()>> work;
        std::size_t running = 0;  // threads that run a piece; the runtime's end waits for none
        bool stopped = false;     // the runtime has ended: no piece starts any more
    };
    explicit Queue(std::size_t threads) : max_threads(threads) {}

    // Runs `first`, then whatever waits, until nothing does.
    static void drain(const std::shared_ptr<Queue>& queue, std::function<void()> first) {
        std::function<void()> work = std::move(first);
        for (;;) {
            try {
                work();
            } catch (...) {
                // A piece that throws must not take the queue's thread down with its turn.
            }
            work = nullptr;  // dropped outside the lock: what it holds may answer a page
            auto waiting = queue->waiting.lock();
            if (waiting->stopped || waiting->work.empty()) {
                // The last use of what the piece reached: the runtime's end may go on.
                --waiting->running;
                queue->waiting.notify_all();
                return;
            }
            work = std::move(waiting->work.front());
            waiting->work.pop_front();
        }
    }

    const std::size_t max_threads;
    Guarded<Waiting> waiting;
};

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t queued_blocking_threads)
    : m_work(asio::make_work_guard(m_io)), m_blocking(std::make_shared<Queue>(std::numeric_limits<std::size_t>::max())) {
    for (auto& queue : m_queues) queue = std::make_shared<Queue>(std::max<std::size_t>(queued_blocking_threads, 1));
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
    {
        auto blocking = m_blocking->waiting.lock();
        blocking->stopped = true;
    }
    for (const auto& queue : m_queues) {
        std::deque<std::function<void()>> dropped;
        {
            auto waiting = queue->waiting.lock();
            waiting->stopped = true;
            dropped.swap(waiting->work);
        }
        dropped.clear();  // outside the lock: what it holds may answer a page
    }
    // The work that runs reaches what the runtime's owner made before the runtime (the
    // program's services, a test's fakes): it ends before they go.
    for (const auto& queue : m_queues) {
        auto waiting = queue->waiting.lock();
        waiting.wait([](const Queue::Waiting& w) { return w.running == 0; });
    }
    {
        auto blocking = m_blocking->waiting.lock();
        blocking.wait([](const Queue::Waiting& w) { return w.running == 0; });
    }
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

Status TaskRuntime::spawn_blocking(std::function<void()> work) { return start(m_blocking, std::move(work)); }

Status TaskRuntime::spawn_queued(std::function<void()> work, QueueLane lane) {
    if (lane.index >= m_queues.size()) return fail("no queue lane " + std::to_string(lane.index));
    return start(m_queues[lane.index], std::move(work));
}

Status TaskRuntime::start(const std::shared_ptr<Queue>& queue, std::function<void()> work) {
    {
        auto waiting = queue->waiting.lock();
        if (waiting->stopped) return {};  // ending: dropped as the waiting work was
        if (waiting->running >= queue->max_threads) {
            waiting->work.push_back(std::move(work));
            return {};
        }
        ++waiting->running;
    }
    auto started =
        spawn_detached([queue, work = std::move(work)]() mutable { Queue::drain(queue, std::move(work)); });
    if (!started) {
        auto waiting = queue->waiting.lock();
        --waiting->running;
        queue->waiting.notify_all();
    }
    return started;
}

}  // namespace qf
