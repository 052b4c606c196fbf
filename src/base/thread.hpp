#pragma once
// Threads with an explicit stack size whose join reports an escaped exception as a
// failure text instead of ending the process.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace qf {

// The platform's default for threads the program starts without asking for more.
inline constexpr std::size_t DEFAULT_THREAD_STACK_BYTES = 2 * 1024 * 1024;

struct ThreadOptions {
    std::size_t stack_size_bytes = DEFAULT_THREAD_STACK_BYTES;
};

class ThreadHandle {
public:
    ThreadHandle() = default;
    ThreadHandle(ThreadHandle&&) noexcept;
    ThreadHandle& operator=(ThreadHandle&&) noexcept;
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    // A handle that was neither joined nor detached detaches: a thread never blocks its owner's drop.
    ~ThreadHandle();

    // Waits for the thread. Fails with "thread panicked" when its body let an exception escape.
    [[nodiscard]] Status join();
    void detach();
    [[nodiscard]] bool joinable() const { return m_state != nullptr; }

    struct State;  // shared with the running thread

private:
    friend Result<ThreadHandle> spawn_thread(ThreadOptions, std::function<void()>);
    std::shared_ptr<State> m_state;
};

// Starts `body` on a new thread. Fails with the system's text when no thread can be made.
[[nodiscard]] Result<ThreadHandle> spawn_thread(ThreadOptions options, std::function<void()> body);

// Starts `body` on a detached thread with the default stack.
[[nodiscard]] Status spawn_detached(std::function<void()> body);

// The stack size of the calling thread as the system reports it, or 0 when unknown.
[[nodiscard]] std::size_t current_thread_stack_size();

// Names the calling thread for debuggers and the system's process lists (at most 15 bytes
// are kept).
void set_current_thread_name(const char* name);

// Test hook: the next `count` calls of spawn_thread fail as if the system refused.
void fail_next_thread_spawns_for_test(int count);

}  // namespace qf
