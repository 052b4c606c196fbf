#pragma once
// Crash safety of a file writer: a child process writes in a loop and is killed with SIGKILL
// at a random moment, again and again, while this process reads the file beside it.

#include <functional>
#include <optional>
#include <string>

namespace qf::test {

// `write_once` runs in the child, forever; `file_is_whole` checks the file in this process,
// during the writes and after each kill. Gives what went wrong, or none.
[[nodiscard]] std::optional<std::string> kill_writer_repeatedly(const std::function<void()>& write_once,
                                                                const std::function<bool()>& file_is_whole,
                                                                int rounds = 12);

}  // namespace qf::test
