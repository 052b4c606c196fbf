/*
 * Starts programs found in PATH, either to completion with their output collected or beside the
 * test with a pipe for their ready message. Both ways create close-on-exec descriptors and hand
 * the child duplicates, which lose that flag, so the child holds just the ends meant for it. The
 * parent closes its own copy of the write end after the spawn; without that, reading would never
 * reach the end. In BackgroundProgram, m_pid above zero means a child still to be waited for.
 */
#include "support/subprocess.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace qf::test {

std::vector<char*> spawn_argv(const std::vector<std::string>& args) {
    std::vector<char*> pointers;
    // The cast only fits the type posix_spawn asks for; the pointers stay valid as long as the
    // strings in `args` are neither changed nor destroyed.
    for (const std::string& arg : args) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

ProgramRun run_program(const std::vector<std::string>& argv) {
    ProgramRun run;
    if (argv.empty()) return run;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, spawn_argv(argv).data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        // exit_code stays -1 here, and the output tells the test which program was missing.
        run.output = "cannot start " + argv[0];
        return run;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that every holder of the write end has closed it, including children the
        // program itself started.
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // The wait comes after the output is drained: a program that fills the pipe blocks in its
    // write and would never exit if nobody read.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, int ready_fd, const std::string& input) {
    if (argv.empty()) return;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    // A socket rather than a pipe: a program that ends before it read everything costs the
    // writer an error, not a SIGPIPE.
    int input_fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_fds) != 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        // Both members are still -1, so running() is false and ready_line() returns an empty
        // string.
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], ready_fd);
    const int spawned = ::posix_spawnp(&m_pid, argv[0].c_str(), &actions, nullptr, spawn_argv(argv).data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ::close(input_fds[0]);
    if (spawned == 0) {
        // The program reads it while it is written; one that ends early is no failure here.
        std::string_view rest = input;
        while (!rest.empty()) {
            const ssize_t n = ::send(input_fds[1], rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // send() may take only a part: if 4 of 10 bytes went out, the next turn sends the
            // remaining 6.
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ::close(input_fds[1]);
    if (spawned != 0) {
        m_pid = -1;
        ::close(pipe_fds[0]);
        return;
    }
    m_ready = pipe_fds[0];
}

BackgroundProgram::~BackgroundProgram() {
    // The program is stopped before its ready pipe closes, so it cannot hit a broken pipe while
    // still running. After leave_running() this does nothing, but the descriptor is closed all the
    // same.
    stop();
    if (m_ready >= 0) ::close(m_ready);
}

std::string BackgroundProgram::ready_line() {
    std::string line;
    char c = 0;
    while (m_ready >= 0) {
        // One byte at a time, so that nothing after the newline is consumed and a later call can
        // still read it.
        const ssize_t n = ::read(m_ready, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    return line;
}

bool BackgroundProgram::running() {
    if (m_pid <= 0) return false;
    if (::waitpid(m_pid, nullptr, WNOHANG) == 0) return true;
    // The child has been reaped and its pid may be reused, so it is forgotten before stop() could
    // signal it.
    m_pid = -1;
    return false;
}

void BackgroundProgram::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    // Blocks until the program has really ended, however long it takes over SIGTERM; only an
    // interrupted wait is repeated.
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

// With the pid forgotten, running() reports false and neither stop() nor the destructor signals
// the program.
void BackgroundProgram::leave_running() { m_pid = -1; }

}  // namespace qf::test
