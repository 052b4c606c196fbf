#pragma once
// Runs a program for a test and collects what it printed.

#include <string>
#include <vector>

namespace qf::test {

struct ProgramRun {
    int exit_code = -1;  // -1 when it could not start or did not exit normally
    std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (looked up in PATH) with the arguments, no shell involved, and waits for it.
[[nodiscard]] ProgramRun run_program(const std::vector<std::string>& argv);

}  // namespace qf::test
