#pragma once
// Collects the messages given to log_line while it lives.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "state/log.hpp"

namespace qf::test {

class LogCapture {
public:
    LogCapture() {
        set_log_observer_for_test([this](std::string_view message) {
            {
                std::lock_guard lock(m_mutex);
                m_lines.emplace_back(message);
            }
            m_changed.notify_all();
        });
    }
    ~LogCapture() { set_log_observer_for_test({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    [[nodiscard]] bool contains(std::string_view line) { return count(line) > 0; }
    [[nodiscard]] int count(std::string_view line) {
        std::lock_guard lock(m_mutex);
        return count_locked(line);
    }
    // Waits until `line` has been logged; false on timeout.
    [[nodiscard]] bool wait_for(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return count_locked(line) > 0; });
    }

private:
    int count_locked(std::string_view line) const {
        int n = 0;
        for (const auto& l : m_lines) n += l == line ? 1 : 0;
        return n;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

}  // namespace qf::test
