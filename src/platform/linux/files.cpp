// The file helpers of base/files.hpp on this system.
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qf {

namespace fs = std::filesystem;

// strerror may reuse its buffer on a later call, so its text is copied into the string at once.
// Error 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// The last component is not followed, so a symbolic link whose target is gone still counts as
// existing. A lookup that fails with an error gives false.
bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, so the read's error is saved before it.
            int e = errno;
            ::close(fd);
            return fail(os_error_text(e));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<FileTail> read_file_tail(const fs::path& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        int e = errno;
        ::close(fd);
        return fail(os_error_text(e));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // With max_bytes 300, a file of 1000 bytes starts at 700, while one of 200 starts at 0 and is
    // read whole. Comparing first keeps the unsigned subtraction from wrapping.
    const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
    FileTail tail;
    tail.bytes.resize(static_cast<std::size_t>(size - start));
    std::size_t filled = 0;
    // The file may shrink meanwhile (a rotation): what was read is what there is.
    while (filled < tail.bytes.size()) {
        ssize_t n = ::pread(fd, tail.bytes.data() + filled, tail.bytes.size() - filled,
                            static_cast<off_t>(start + filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(os_error_text(e));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    tail.bytes.resize(filled);
    // The offset just past the last byte returned. If 200 of the 300 bytes wanted from offset 700
    // arrive, this is 900; bytes added after fstat are not counted.
    tail.size = start + filled;
    return tail;
}

namespace {
// write may take only part of the bytes, so the rest is offered again until none is left. On
// failure the part already written stays, and the caller still owns fd.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}
}  // namespace

// The bytes go to a temporary file in the target's own folder, because rename cannot cross file
// systems. Until the rename succeeds the old file is untouched, and each failure before that
// unlinks the temporary file.
Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail(os_error_text(errno));
    auto abandon = [&](int error_number) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(os_error_text(error_number));
    };
    // mkstemp creates the file with owner-only access; fchmod then sets the mode exactly, without
    // the umask, before any byte is written.
    if (::fchmod(fd, mode) != 0) return abandon(errno);
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        ::unlink(temp.c_str());
        return written;
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0) return abandon(errno);
    // A failed close is not sent through abandon, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(e));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(e));
    }
    // Make the rename itself durable.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the new file is in place, so a folder that cannot be opened or synced does not fail
    // the write.
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

// mode matters only when the file is created, and the umask still reduces it.
Status append_to_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error_text(errno));
    auto written = write_all(fd, bytes);
    ::close(fd);
    return written;
}

// Missing parents are made first with 0755; only the last folder gets mode. A folder that already
// exists keeps its own mode.
Status create_dir_all(const fs::path& path, unsigned mode) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return {};
    fs::path parent = path.parent_path();
    // The root is its own parent, and a relative path ends in an empty one; both end the
    // recursion.
    if (!parent.empty() && parent != path) {
        TRY(create_dir_all(parent, 0755));
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    return {};
}

Status remove_file_if_exists(const fs::path& path) {
    // ENOTDIR: a component of the path is a file, so there is no such file either.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return fail(os_error_text(errno));
    return {};
}

// Must not overlap a write_file_atomic to the same path, whose temporary file carries this prefix
// too.
Status remove_atomic_write_leftovers(const fs::path& path) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::string prefix = "." + path.filename().string() + ".tmp-";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
    if (ec) return fail(os_error_text(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        TRY(remove_file_if_exists(it->path()));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is seen only here.
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

}  // namespace qf
