#include "state/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "state/package.hpp"
#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/text.hpp"
#include "base/clock.hpp"
#include "platform/system.hpp"

namespace qf {

namespace fs = std::filesystem;

namespace {
// Serialises whole calls so two threads never rotate at once and lines never interleave. It
// guards the file, not memory: a poisoned lock is still taken, since logging never stops.
Guarded<std::monostate> LOG_FILE_LOCK;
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
    std::snprintf(stamp, sizeof stamp, "%lld.%03lld ", static_cast<long long>(total_ms / 1000),
                  static_cast<long long>(total_ms % 1000));
    std::string line(stamp);
    line += escape_single_line(message);
    line += '\n';
    return line;
}

void append_log_line(const fs::path& path, std::string_view message, std::int64_t filetime) {
    auto file = LOG_FILE_LOCK.lock();
    std::error_code ec;
    if (auto size = fs::file_size(path, ec); !ec && size >= LOG_ROTATE_BYTES) {
        fs::path rotated = path;
        rotated += ".1";
        // rename replaces an older generation in one step; when it cannot, start afresh.
        fs::rename(path, rotated, ec);
        if (ec) fs::resize_file(path, 0, ec);
    }
    std::string bytes;
    if (!path_exists(path)) bytes = "\xEF\xBB\xBF";
    bytes += format_log_line(filetime, message);
    (void)append_to_file(path, bytes);
}

namespace {
// Called under its lock, so once it is replaced no call of the old one is still running.
Guarded<std::function<void(std::string_view)>> LOG_OBSERVER;
}  // namespace

void set_log_observer_for_test(std::function<void(std::string_view)> observer) {
    LOG_OBSERVER.set(std::move(observer));
}

void log_line(std::string_view message) {
    try {
        {
            auto observer = LOG_OBSERVER.lock();
            if (*observer) (*observer)(message);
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
    std::_Exit(101);
}

}  // namespace qf
