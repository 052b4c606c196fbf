/*
 * Installs an observer that copies each logged message into a guarded list, which tests then read
 * or wait on. The observer may run on whichever thread logs, so the list is touched only under its
 * lock, and each added message wakes waiters.
 */
#pragma once
// Collects the messages given to log_line while it lives.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "state/log.hpp"

namespace qf::test {

class LogCapture {
public:
    LogCapture() {
        set_log_observer_for_test([this](std::string_view message) {
            auto lines = m_lines.lock();
            lines->emplace_back(message);
            m_lines.notify_all();
        });
    }
    ~LogCapture() { set_log_observer_for_test({}); }
    // The installed observer holds this object's address, which a copy would not share.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> lines() { return m_lines.copy(); }
    [[nodiscard]] bool contains(std::string_view line) { return count(line) > 0; }
    [[nodiscard]] int count(std::string_view line) {
        auto lines = m_lines.lock();
        return count_in(*lines, line);
    }
    // Waits until `line` has been logged; false on timeout.
    [[nodiscard]] bool wait_for(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return m_lines.lock().wait_for(timeout,
                                       [&](const std::vector<std::string>& lines) { return count_in(lines, line) > 0; });
    }

private:
    // Compares whole messages: "done" does not match "upload done". It takes the already locked
    // list, so callers holding the lock can use it.
    static int count_in(const std::vector<std::string>& lines, std::string_view line) {
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }

    Guarded<std::vector<std::string>> m_lines;
};

}  // namespace qf::test
