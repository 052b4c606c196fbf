#pragma once
// The program as a user starts it, for tests: its own process, and the test-control channel
// it serves when started with --test-control=FILE.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "support/eventually.hpp"

namespace qf::test {

// The program started with these arguments in `folder`, its output kept in `output`. Killed
// when dropped while it still runs.
class Program {
public:
    // `executable`: the program built with the tests, or a copy of it (its log goes beside it).
    Program(const std::vector<std::string>& args, const std::filesystem::path& folder,
            const std::filesystem::path& output, const std::filesystem::path& executable = QUILLFEN_PROGRAM);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] bool started() const { return m_pid > 0; }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    void send_signal(int signal) const;

    // The exit code once the program has ended (-1 for a signal), or none while it runs
    // after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = EVENTUALLY_DEADLINE);

private:
    pid_t m_pid = -1;
    std::optional<int> m_exit;
};

// The test-control channel of a program started with --test-control=FILE.
class TestControl {
public:
    // Waits for the program to write its handover file (once it has fully started).
    [[nodiscard]] bool connect(const std::filesystem::path& handover);
    // The command's value; fails with the program's error text, or when no answer came
    // within the read limit (5 s unless set).
    Result<Json> run(const std::string& command, const Json& args = Json::object());
    void set_read_limit(std::chrono::milliseconds limit) { m_read_limit = limit; }

    // The page host's port and its origin ("http://127.0.0.1:PORT"), for a test that plays a page.
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    std::uint16_t m_port = 0;
    std::string m_token;
    std::chrono::milliseconds m_read_limit{5000};
};

}  // namespace qf::test
