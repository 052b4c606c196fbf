// The program as a user starts it: its own process, its own single-instance socket.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/test_support.hpp"

extern char** environ;

namespace qf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program started with these arguments in `folder`, its output kept in `output`.
class Program {
public:
    Program(const std::vector<std::string>& args, const fs::path& folder, const fs::path& output) {
        std::vector<std::string> argv_text{QUILLFEN_PROGRAM};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argv_text) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) m_pid = -1;
    }
    ~Program() {
        if (m_pid > 0 && !m_exit) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] bool started() const { return m_pid > 0; }

    // The exit code once the program has ended (-1 for a signal), or none while it runs
    // after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        if (m_exit) return m_exit;
        auto give_up = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return m_exit;
            }
            if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_exit;
};

class ProgramTest : public ::testing::Test {
protected:
    test::TempDir runtime_dir;
    test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
    test::ScopedAppData app_data;
    test::TempDir work;

    [[nodiscard]] fs::path socket() const { return runtime_dir.path() / "com.quillfen.desktop.sock"; }

    // Waits until the running instance listens.
    [[nodiscard]] bool listening() const {
        for (int i = 0; i < 1000 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(10ms);
        return fs::exists(socket());
    }
};

TEST_F(ProgramTest, SecondLaunchHandsOverAndExitsZero) {
    Program first({}, work.path(), work.path() / "first.out");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(listening()) << test::read_all(work.path() / "first.out");

    fs::create_directory(work.path() / "a folder");
    Program second({"toggle", "two words"}, work.path() / "a folder", work.path() / "second.out");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_exit(20s), std::optional<int>(0)) << test::read_all(work.path() / "second.out");
    EXPECT_EQ(test::read_all(work.path() / "second.out"), "");
    // The first instance runs on.
    EXPECT_EQ(first.wait_exit(100ms), std::nullopt);
}

}  // namespace
}  // namespace qf
