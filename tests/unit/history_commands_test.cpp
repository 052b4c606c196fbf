/*
 * Runs the history commands against a real history file in a scoped data folder, and the copy
 * command against a fake clipboard. Failures are checked from both sides: the caller gets one
 * translated message, while the log, where a line is expected, carries the cause. Several checks
 * compare the file's exact text, so the sample list must stay in the compact form the writer
 * produces.
 */
#include "commands/history_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "state/history_owner.hpp"
#include "state/i18n.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Newest first; "twice" is the id of two records.
const std::string HISTORY = R"([{"id":"twice","at":30,"text":"third","written":true},)"
                            R"({"id":"once","at":20,"text":"second","written":false},)"
                            R"({"id":"twice","at":10,"text":"first","written":true}])";

class HistoryCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The refusal texts below are compared in English.
        set_ui_locale("en");
        // The folder has to exist before the sample file can be written into it.
        fs::create_directories(m_app_data.app_dir());
        test::write_all(history_file(), HISTORY);
    }
    [[nodiscard]] fs::path history_file() const { return m_app_data.app_dir() / "history.json"; }

    test::ScopedAppData m_app_data;
};

// A missing file and one that does not parse both read as an empty list, not as an error.
TEST_F(HistoryCommands, GetGivesTheRecordsInStoredOrder) {
    EXPECT_EQ(get_history(), Json::parse(HISTORY));
    fs::remove(history_file());
    EXPECT_EQ(get_history(), Json::array());
    test::write_all(history_file(), "{not json");
    EXPECT_EQ(get_history(), Json::array());
}

TEST_F(HistoryCommands, DeleteRemovesEveryRecordWithTheId) {
    ASSERT_TRUE(delete_history_item("twice").has_value());
    // Both "twice" records, at 30 and 10, are gone, and the one left keeps its key order and
    // compact form.
    EXPECT_EQ(test::read_all(history_file()), R"([{"id":"once","at":20,"text":"second","written":false}])");
}

TEST_F(HistoryCommands, DeleteOfAnUnknownIdWritesTheListUnchanged) {
    ASSERT_TRUE(delete_history_item("nobody").has_value());
    // An id without a match still succeeds, and the rewritten list matches the sample byte for
    // byte.
    EXPECT_EQ(test::read_all(history_file()), HISTORY);
    // Without a file the empty list is written.
    fs::remove(history_file());
    ASSERT_TRUE(delete_history_item("nobody").has_value());
    EXPECT_EQ(test::read_all(history_file()), "[]");
}

TEST_F(HistoryCommands, AFailedWriteIsLoggedAndRefusedWithTheTranslatedText) {
    test::block_state_file(history_file());
    test::LogCapture log;
    auto deleted = delete_history_item("once");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), "Could not update history.");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared, since what follows the prefix depends on the system's error.
    EXPECT_TRUE(lines[0].starts_with("history.failed: write history: ")) << lines[0];
}

TEST_F(HistoryCommands, ClearDeletesTheFileButKeepsTheOwner) {
    // The owner lives in its own file beside the history, so clearing must not sweep the whole
    // folder.
    adopt_history_owner("user-1");
    const std::string owner = test::read_all(m_app_data.app_dir() / "history-owner");
    ASSERT_TRUE(clear_history().has_value());
    EXPECT_FALSE(fs::exists(history_file()));
    EXPECT_EQ(test::read_all(m_app_data.app_dir() / "history-owner"), owner);
    // Nothing to clear is no failure.
    EXPECT_TRUE(clear_history().has_value());
}

TEST_F(HistoryCommands, ClearThatCannotRemoveTheFileIsRefused) {
    fs::remove(history_file());
    fs::create_directory(history_file());
    // An empty folder could be removed like a file; the entry inside makes the removal fail.
    test::write_all(history_file() / "inside", "x");  // a folder that is not empty
    test::LogCapture log;
    auto cleared = clear_history();
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error(), "Could not update history.");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("history.failed: clear history: ")) << log.lines()[0];
}

// Adds the fake app for commands that need one. Base members are built first, so the scoped data
// folder is in place before the fake app is constructed.
class CopyHistoryItem : public HistoryCommands {
protected:
    test::FakeApp m_fake;
};

TEST_F(CopyHistoryItem, TheFirstRecordWithTheIdGoesOnTheClipboardMarkedPrivate) {
    ASSERT_TRUE(copy_history_item(m_fake.app, "twice").has_value());
    // Two records match "twice"; the one stored first, with the text "third", wins.
    EXPECT_EQ(m_fake.clipboard.content(), (FakeClipboardContent{"third", {}, ClipboardMarking::Private}));
}

TEST_F(CopyHistoryItem, AnUnknownIdIsRefusedWithoutALogLine) {
    // Text already on the clipboard shows that a refused copy leaves it untouched.
    m_fake.clipboard.user_copies_text("mine");
    test::LogCapture log;
    auto copied = copy_history_item(m_fake.app, "nobody");
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), "Could not update history.");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(m_fake.clipboard.content().text, std::optional<std::string>("mine"));
}

// The record is found here, so the clipboard's own error is logged under the same prefix as file
// errors, and the caller sees the same message as for an unknown id.
TEST_F(CopyHistoryItem, AClipboardThatCannotBeWrittenIsLoggedAndRefused) {
    m_fake.clipboard.fail_writes(10, "clipboard busy");
    test::LogCapture log;
    auto copied = copy_history_item(m_fake.app, "once");
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), "Could not update history.");
    EXPECT_TRUE(log.contains("history.failed: clipboard busy")) << testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace qf
