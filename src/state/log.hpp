#pragma once
// The program's one log file, "quillfen.log": one stamped line per message, rotated once
// at 1 MiB to "quillfen.log.1".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

inline constexpr std::uint64_t LOG_ROTATE_BYTES = 1'048'576;
inline constexpr const char* LOG_FILE_NAME = "quillfen.log";

// In the package's local folder when packaged and known, otherwise next to the
// executable; none when neither is known. Worked out on every call.
[[nodiscard]] std::optional<std::filesystem::path> log_file_path();
[[nodiscard]] std::optional<std::filesystem::path> log_file_path_for(
    const std::optional<std::string>& package_local_folder, const std::optional<std::filesystem::path>& executable);

// Appends one line; callable from any thread; never fails (errors are dropped).
// Control characters in the message are escaped, so one message is one line.
void log_line(std::string_view message);

// "secs.mmm message\n" for a FILETIME stamp.
[[nodiscard]] std::string format_log_line(std::int64_t filetime, std::string_view message);

// log_line's work on a given file and time, under the process-wide log lock.
void append_log_line(const std::filesystem::path& path, std::string_view message, std::int64_t filetime);

// Test hook: while set, every message given to log_line is also handed to `observer`, on
// the calling thread. An empty function removes it.
void set_log_observer_for_test(std::function<void(std::string_view)> observer);

// Ends the process after a start-up failure it cannot recover from: the text goes to the
// standard error stream and to the log, and the exit code is 101.
[[noreturn]] void fatal_stop(std::string_view text);

}  // namespace qf
