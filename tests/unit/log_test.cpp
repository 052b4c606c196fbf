/*
 * Checks the format of log lines, the handling of the log file and the choice of its folder. The
 * format tests hand tick counts straight to format_log_line, while the file tests send lines
 * through append_log_line into the fixture's temporary folder and compare the bytes on disk.
 * Neither the log nor its rotated copy exists until a test writes it.
 */
#include "state/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "platform/system.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
const std::string BOM = "\xEF\xBB\xBF";
constexpr std::int64_t T0 = FILETIME_UNIX_EPOCH;

TEST(LogFormat, StampTable) {
    struct Case {
        std::int64_t filetime;
        std::string expected;
    };
    // A tick is 100 ns, so 10'000 make a millisecond: 50'000 ticks print as 0.005. Times before T0
    // are held at 0.000 instead of going negative.
    const Case cases[] = {
        {T0, "0.000 m\n"},
        {T0 + 50'000, "0.005 m\n"},
        {T0 + 9'999, "0.000 m\n"},  // sub-millisecond parts are cut
        {T0 + 17'000'000'000'000'000 + 2'500'000, "1700000000.250 m\n"},
        {T0 - 1, "0.000 m\n"},  // before 1970
        {0, "0.000 m\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_log_line(c.filetime, "m"), c.expected) << c.filetime;
    EXPECT_EQ(format_log_line(T0 + 10'000'000, ""), "1.000 \n");
}

TEST(LogFormat, MessageWithLineBreaksStaysOneLine) {
    // Line breaks come out as a backslash and a letter, so the text after them cannot pass for an
    // entry of its own.
    EXPECT_EQ(format_log_line(T0, "a\nforged 1.000 line\r"), "0.000 a\\nforged 1.000 line\\r\n");
}

class LogFileTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path log = dir.path() / "quillfen.log";
    fs::path rotated = dir.path() / "quillfen.log.1";
};

TEST_F(LogFileTest, NewFileStartsWithBomAndAppendsWithoutAnother) {
    append_log_line(log, "first", T0 + 10'000'000);
    append_log_line(log, "second", T0 + 20'000'000);
    EXPECT_EQ(test::read_all(log), BOM + "1.000 first\n2.000 second\n");
}

TEST_F(LogFileTest, RotatesAtTheThresholdButNotBelow) {
    // The size is compared before the line is added, so a log one byte short of the limit may grow
    // past it by one line.
    test::write_all(log, std::string(LOG_ROTATE_BYTES - 1, 'x'));
    append_log_line(log, "kept", T0);
    EXPECT_FALSE(fs::exists(rotated));
    EXPECT_EQ(fs::file_size(log), LOG_ROTATE_BYTES - 1 + std::string("0.000 kept\n").size());

    // At exactly the limit the full log replaces the older generation, and the new log starts with
    // a BOM again.
    test::write_all(log, std::string(LOG_ROTATE_BYTES, 'y'));
    test::write_all(rotated, "older generation");
    append_log_line(log, "fresh", T0);
    EXPECT_EQ(fs::file_size(rotated), LOG_ROTATE_BYTES);
    EXPECT_EQ(test::read_all(log), BOM + "0.000 fresh\n");
}

TEST_F(LogFileTest, FailedRotationEmptiesTheLogWithoutBom) {
    test::write_all(log, std::string(LOG_ROTATE_BYTES, 'z'));
    fs::create_directories(rotated / "keep");  // a non-empty folder cannot be replaced by a file
    append_log_line(log, "after", T0);
    EXPECT_EQ(test::read_all(log), "0.000 after\n");
}

TEST_F(LogFileTest, UnwritableLocationIsDroppedQuietly) {
    test::write_all(dir.path() / "not-a-folder", "x");
    // The parent is a regular file, so nothing can be created below it. The call must return
    // normally and leave that file as it was.
    fs::path impossible = dir.path() / "not-a-folder" / "quillfen.log";
    append_log_line(impossible, "lost", T0);
    EXPECT_EQ(test::read_all(dir.path() / "not-a-folder"), "x");
}

TEST_F(LogFileTest, ConcurrentWritersNeverInterleaveLines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) append_log_line(log, "thread " + std::to_string(t) + " line " + std::to_string(i), T0);
        });
    }
    for (auto& th : threads) th.join();
    // Only one BOM is cut off; a second one written by a racing thread would make its line fail
    // the pattern.
    std::string text = test::read_all(log).substr(BOM.size());
    std::regex line_re("^0\\.000 thread [0-3] line [0-9]+$");
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        auto nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        EXPECT_TRUE(std::regex_match(text.substr(pos, nl - pos), line_re));
        pos = nl + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 800u);
}

TEST(LogPath, PackageFolderFirstThenExecutableFolder) {
    EXPECT_EQ(log_file_path_for(std::string("/pkg/local"), fs::path("/opt/q/quillfen")), fs::path("/pkg/local/quillfen.log"));
    EXPECT_EQ(log_file_path_for(std::nullopt, fs::path("/opt/q/quillfen")), fs::path("/opt/q/quillfen.log"));
    EXPECT_EQ(log_file_path_for(std::nullopt, std::nullopt), std::nullopt);
    // This build is never packaged: the log lies beside the running executable.
    EXPECT_EQ(log_file_path(), executable_path()->parent_path() / "quillfen.log");
}

}  // namespace
}  // namespace qf
