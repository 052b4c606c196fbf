#pragma once
// Runs a program for a test and collects what it printed.

#include <string>
#include <sys/types.h>
#include <vector>

namespace qf::test {

// The argument vector posix_spawn takes, ending with a null pointer; it points into `args`,
// which must outlive it (posix_spawn does not write through it).
[[nodiscard]] std::vector<char*> spawn_argv(const std::vector<std::string>& args);

struct ProgramRun {
    int exit_code = -1;  // -1 when it could not start or did not exit normally
    std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (looked up in PATH) with the arguments, no shell involved, and waits for it.
[[nodiscard]] ProgramRun run_program(const std::vector<std::string>& argv);

// A program (looked up in PATH) that runs beside the test until it is stopped or dropped
// (SIGTERM, then waited for); its output is dropped. It gets the write end of a pipe as
// descriptor `ready_fd`, where such programs say they are ready: Xvfb -displayfd 3 writes
// its display number there, dbus-daemon --print-address=3 its address. Its standard input
// is `input` followed by the end of the input (with none, it reads nothing either).
class BackgroundProgram {
public:
    BackgroundProgram(const std::vector<std::string>& argv, int ready_fd, const std::string& input = "");
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // The first line written to the ready descriptor, without its newline; waits for it.
    // Empty when the program ends (or closes the descriptor) first.
    [[nodiscard]] std::string ready_line();
    // Whether it still runs; one that has ended is waited for.
    [[nodiscard]] bool running();
    void stop();
    // Lets the program run on by itself: for a server that ends once its last client is
    // gone, which may be this process at its exit.
    void leave_running();

private:
    pid_t m_pid = -1;
    int m_ready = -1;
};

}  // namespace qf::test
