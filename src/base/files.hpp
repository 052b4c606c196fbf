#pragma once
// File helpers: whole-file reads, the one atomic writer, private folders.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qf {

// "No such file or directory (os error 2)": the system's text for an errno value.
[[nodiscard]] std::string os_error_text(int error_number);

// Whether anything, a dangling link included, is at `path`.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// Reads a whole file. The error text is the system's.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// The last bytes of a file and its whole size as they were read.
struct FileTail {
    std::string bytes;       // at most the `max_bytes` asked for
    std::uint64_t size = 0;  // of the whole file
};

// Reads at most the last `max_bytes` of a file, so a reader that keeps only the end of a
// file of any size never holds more than that. The error text is the system's.
[[nodiscard]] Result<FileTail> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

// Permission bits for files the program writes: private to the user.
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
inline constexpr unsigned PRIVATE_DIR_MODE = 0700;

// Writes `bytes` to a temporary file in the same folder, flushes it to disk and renames it
// over `path`, so readers see the old file or the new one, never a part. The error text is
// the system's.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       unsigned mode = PRIVATE_FILE_MODE);

// Appends `bytes` to the file, creating it with `mode` when absent.
[[nodiscard]] Status append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                    unsigned mode = PRIVATE_FILE_MODE);

// Creates the folder and its missing parents; the last component gets `mode`.
[[nodiscard]] Status create_dir_all(const std::filesystem::path& path, unsigned mode = PRIVATE_DIR_MODE);

// Removes a file; a missing file is success.
[[nodiscard]] Status remove_file_if_exists(const std::filesystem::path& path);

// Removes the temporary files that write_file_atomic leaves beside `path` when the writing
// process dies mid-write (they may hold what was being written). A missing folder is success.
[[nodiscard]] Status remove_atomic_write_leftovers(const std::filesystem::path& path);

}  // namespace qf
