#pragma once
// The threads of one kind that are still running, and a wait until none is: for whoever
// must outlive what those threads use (a test's fakes, the program's audio devices).

#include <chrono>

#include "base/guarded.hpp"

namespace qf {

class ThreadCount {
public:
    // Counts one thread from its making until it goes. The thread's body holds it and lets
    // it go after its last use of what the count protects; a thread that could not start
    // drops it with its body.
    class Entry {
    public:
        explicit Entry(ThreadCount& count) : m_count(count) {
            auto running = m_count.m_running.lock();
            ++*running;
        }
        ~Entry() {
            auto running = m_count.m_running.lock();
            --*running;
            // Under the lock: a waiter that sees none running returns only after this.
            m_count.m_running.notify_all();
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        ThreadCount& m_count;
    };

    // False when some still run after `timeout`.
    [[nodiscard]] bool wait_for_none(std::chrono::milliseconds timeout) {
        return m_running.lock().wait_for(timeout, [](int running) { return running == 0; });
    }

private:
    Guarded<int> m_running{0};
};

}  // namespace qf
