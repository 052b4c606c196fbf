/*
 * Forks a writer, checks its file while it writes, kills it and checks the file once more, round
 * after round. The first partial file or failed fork ends the run with a message.
 */
#include "support/writer_kill.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace qf::test {

std::optional<std::string> kill_writer_repeatedly(const std::function<void()>& write_once,
                                                  const std::function<bool()>& file_is_whole, int rounds) {
    // The fixed seed repeats the same delays in every call, each from 2 to 21 ms.
    std::mt19937 random(12345);
    for (int round = 0; round < rounds; ++round) {
        pid_t child = ::fork();
        if (child < 0) return "fork failed";
        if (child == 0) {
            // The child never leaves this loop, so it cannot run on into the caller's test.
            for (;;) write_once();
        }
        // Read beside the writer for a random while, then kill it wherever it is.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 + random() % 20);
        int reads = 0;
        bool whole = true;
        while (whole && std::chrono::steady_clock::now() < until) {
            whole = file_is_whole();
            ++reads;
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        if (!whole) {
            return "a reader saw a partial file in round " + std::to_string(round) + " after " +
                   std::to_string(reads) + " reads";
        }
        // The child is already reaped, so this sees exactly what the kill left behind.
        if (!file_is_whole()) return "the kill left a partial file in round " + std::to_string(round);
    }
    return std::nullopt;
}

}  // namespace qf::test
