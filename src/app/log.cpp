/*
 * Appends time-stamped lines to a single log file and keeps one older generation beside it.
 * log_line passes the message to the test observer, finds the path and calls append_log_line,
 * which rotates, opens, writes and closes under one mutex. No file stays open between calls, so
 * each line finds the file afresh. fatal_stop logs through the same path before it ends the
 * process.
 */
#include "app/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/package.hpp"
#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/system.hpp"

namespace qf {

namespace fs = std::filesystem;

namespace {
// Serialises whole calls so two threads never rotate at once and lines never interleave.
std::mutex g_log_mutex;

// Loops because write may take only part: if 60 of 100 bytes are accepted, the next pass sends the
// last 40. A signal's interruption is retried; any other error drops the rest silently.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

std::optional<fs::path> log_file_path_for(const std::optional<std::string>& package_local_folder,
                                          const std::optional<fs::path>& executable) {
    if (package_local_folder) return fs::path(*package_local_folder) / LOG_FILE_NAME;
    if (!executable) return std::nullopt;
    return executable->parent_path() / LOG_FILE_NAME;
}

std::optional<fs::path> log_file_path() { return log_file_path_for(packaged_local_folder(), executable_path()); }

std::string format_log_line(std::int64_t filetime, std::string_view message) {
    std::int64_t total_ms = filetime_to_unix_millis(filetime);
    char stamp[40];
    // Seconds and padded milliseconds: a total of 1700000000005 gives "1700000000.005 ".
    std::snprintf(stamp, sizeof stamp, "%lld.%03lld ", static_cast<long long>(total_ms / 1000),
                  static_cast<long long>(total_ms % 1000));
    std::string line(stamp);
    line += escape_single_line(message);
    line += '\n';
    return line;
}

void append_log_line(const fs::path& path, std::string_view message, std::int64_t filetime) {
    std::lock_guard lock(g_log_mutex);
    struct stat st{};
    // The size is checked before the write, so a file may pass the limit by the line that crosses
    // it.
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= LOG_ROTATE_BYTES) {
        fs::path rotated = path;
        rotated += ".1";
        // rename replaces an older generation in one step; when it cannot, start afresh.
        if (::rename(path.c_str(), rotated.c_str()) != 0) {
            int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    // Asked again after the rotation and before O_CREAT makes the file: a log just renamed away
    // counts as new, and its successor starts with the UTF-8 byte order mark.
    bool is_new = ::stat(path.c_str(), &st) != 0;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string bytes;
    if (is_new) bytes = "\xEF\xBB\xBF";
    bytes += format_log_line(filetime, message);
    write_all(fd, bytes);
    ::close(fd);
}

namespace {
std::mutex g_observer_mutex;
std::function<void(std::string_view)> g_observer;
}  // namespace

void set_log_observer_for_test(std::function<void(std::string_view)> observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}

void log_line(std::string_view message) {
    try {
        {
            // The observer runs with this mutex held, so it must not log or replace the observer
            // itself.
            std::lock_guard lock(g_observer_mutex);
            if (g_observer) g_observer(message);
        }
        auto path = log_file_path();
        if (!path) return;
        append_log_line(*path, message, system_wall_clock().now_filetime());
    } catch (...) {
        // Logging never fails towards its caller.
    }
}

void fatal_stop(std::string_view text) {
    log_line(text);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    // Skips destructors and exit handlers, which could wait on threads still running; hence the
    // explicit flush above.
    std::_Exit(101);
}

}  // namespace qf
