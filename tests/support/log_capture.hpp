#pragma once
// Collects the messages given to log_line while it lives.

#include <string>
#include <vector>

#include "app/log.hpp"
#include "base/guarded.hpp"

namespace qf::test {

class LogCapture {
public:
    LogCapture() {
        set_log_observer_for_test([this](std::string_view message) { m_lines.lock()->emplace_back(message); });
    }
    ~LogCapture() { set_log_observer_for_test({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> lines() { return *m_lines.lock(); }
    [[nodiscard]] bool contains(std::string_view line) {
        for (const auto& l : *m_lines.lock()) {
            if (l == line) return true;
        }
        return false;
    }

private:
    Guarded<std::vector<std::string>> m_lines;
};

}  // namespace qf::test
