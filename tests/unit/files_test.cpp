/*
 * Exercises the file helpers on real temporary folders: atomic replacement, reading a tail, making
 * private folders and removing files. Failures come back as text holding the system's error
 * number, and an absent target counts as success when removing but as an error when reading or
 * writing.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesWholeFileWithPrivateMode) {
    test::TempDir dir;
    fs::path file = dir.path() / "settings.json";
    // The old text is longer than the new one, so writing over it in place without cutting it off
    // would leave a visible tail.
    test::write_all(file, "old contents that are longer");
    ASSERT_TRUE(write_file_atomic(file, "new").has_value());
    EXPECT_EQ(test::read_all(file), "new");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, MissingFolderFailsWithSystemText) {
    test::TempDir dir;
    auto written = write_file_atomic(dir.path() / "absent" / "x", "y");
    ASSERT_FALSE(written.has_value());
    // Error 2 is ENOENT, here because the parent folder does not exist: the write does not create
    // it.
    EXPECT_NE(written.error().find("os error 2"), std::string::npos) << written.error();
}

TEST(ReadFileTail, TheLastBytesAndTheWholeSize) {
    test::TempDir dir;
    fs::path file = dir.path() / "log";
    test::write_all(file, "0123456789");
    struct Case {
        std::size_t max_bytes;
        const char* bytes;
    };
    // Asking for exactly the size or for more gives the whole file, and asking for 0 bytes
    // succeeds with none. The reported size stays 10 however little is read.
    for (const Case& c : {Case{0, ""}, Case{3, "789"}, Case{10, "0123456789"}, Case{11, "0123456789"}}) {
        auto tail = read_file_tail(file, c.max_bytes);
        ASSERT_TRUE(tail.has_value()) << c.max_bytes;
        EXPECT_EQ(tail->bytes, c.bytes) << c.max_bytes;
        EXPECT_EQ(tail->size, 10u) << c.max_bytes;
    }
    auto missing = read_file_tail(dir.path() / "absent", 3);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}

TEST(CreateDirAll, MakesPrivateFolderAndParents) {
    test::TempDir dir;
    fs::path target = dir.path() / "a" / "b";
    ASSERT_TRUE(create_dir_all(target).has_value());
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(create_dir_all(target).has_value());  // existing folder is success
}

TEST(RemoveFile, MissingFileIsSuccess) {
    test::TempDir dir;
    EXPECT_TRUE(remove_file_if_exists(dir.path() / "none").has_value());
    fs::create_directories(dir.path() / "d" / "e");
    // A folder with something in it cannot be removed as a file, and that failure is reported, not
    // taken for absence.
    EXPECT_FALSE(remove_file_if_exists(dir.path() / "d").has_value());
    test::write_all(dir.path() / "f", "x");
    // The system answers with "not a directory" instead of "not found" here, and that too counts
    // as already gone.
    EXPECT_TRUE(remove_file_if_exists(dir.path() / "f" / "under-a-file").has_value());
}

TEST(RemoveFile, LeftoversOfInterruptedWritesGoAndNothingElse) {
    test::TempDir dir;
    // A leftover is a dot, the full file name, ".tmp-" and a suffix. The file itself, a longer
    // name that begins the same way and another file's leftover must all stay.
    for (const char* name : {".h.json.tmp-a1B2c3", ".h.json.tmp-zzzzzz", "h.json", ".h.jsonx.tmp-a1B2c3", ".g.json.tmp-1"}) {
        test::write_all(dir.path() / name, "x");
    }
    ASSERT_TRUE(remove_atomic_write_leftovers(dir.path() / "h.json").has_value());
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"h.json", ".h.jsonx.tmp-a1B2c3", ".g.json.tmp-1"}));
    // With no folder there can be no leftovers, so this is success.
    EXPECT_TRUE(remove_atomic_write_leftovers(dir.path() / "missing" / "h.json").has_value());
}

}  // namespace
}  // namespace qf
