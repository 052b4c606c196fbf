/*
 * Follows the borrowed clipboard through a paste: save_and_write saves what it holds and puts the
 * text in, start_cleanup arranges the restore, and the saved content returns after the delay, on
 * request or when the keeper goes away. A keeper has one saved content, and the generation from
 * save_and_write tells start_cleanup which paste it belongs to. Most tests use a delay that cannot
 * run out, so the restore happens only where they trigger it.
 */
#include "paste/clipboard_keeper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/fake/clipboard.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// Far longer than any test runs: a clean-up acts only when a test makes it due.
constexpr auto NEVER_BY_ITSELF = std::chrono::minutes(10);

// The saved kind says whether the read worked, the content's kind what was found. Without the
// first, a busy clipboard would look like an empty one, as both have the kind Empty and no text.
TEST(ReadClipboardText, TellsTextNothingOtherContentAndUnreadableApart) {
    struct Case {
        const char* name;
        std::function<void(FakeClipboard&)> setup;
        SavedKind saved;
        ClipboardKind kind;
        std::string text;
        bool formats;
    };
    const Case cases[] = {
        {"text", [](FakeClipboard& c) { c.user_copies_text("abc"); }, SavedKind::Content, ClipboardKind::Text, "abc",
         true},
        {"empty text is still text", [](FakeClipboard& c) { c.user_copies_text(""); }, SavedKind::Content,
         ClipboardKind::Text, "", true},
        {"nothing", [](FakeClipboard& c) { c.user_empties(); }, SavedKind::Content, ClipboardKind::Empty, "", false},
        {"an image", [](FakeClipboard& c) { c.user_copies({std::nullopt, {"image/png"}, ClipboardMarking::Plain}); },
         SavedKind::Content, ClipboardKind::Other, "", true},
        {"busy", [](FakeClipboard& c) { c.user_copies_text("abc"); c.fail_reads(1, "clipboard busy"); },
         SavedKind::Unreadable, ClipboardKind::Empty, "", false},
    };
    for (const Case& c : cases) {
        FakeClipboard clipboard;
        c.setup(clipboard);
        const SavedClipboard saved = read_clipboard_text(clipboard);
        EXPECT_EQ(saved.kind, c.saved) << c.name;
        EXPECT_EQ(saved.content.kind, c.kind) << c.name;
        EXPECT_EQ(saved.content.text, c.text) << c.name;
        EXPECT_EQ(saved.content.formats != nullptr, c.formats) << c.name;
    }
}

TEST(WriteClipboardText, MarksTheTextPrivate) {
    FakeClipboard clipboard;
    auto stamp = write_clipboard_text(clipboard, "X");
    ASSERT_TRUE(stamp.has_value());
    // The returned stamp is that of the write itself, so it matches as long as nobody has changed
    // the clipboard since.
    EXPECT_EQ(*stamp, clipboard.stamp());
    EXPECT_EQ(clipboard.content(), (FakeClipboardContent{"X", {}, ClipboardMarking::Private}));
}

// The clean-up's own timer, without the test hook.
TEST(ClipboardKeeper, RestoresOnceTheDelayIsOver) {
    FakeClipboard clipboard;
    ClipboardKeeper keeper(clipboard, 1ms);
    clipboard.user_copies_text("abc");
    auto generation = keeper.save_and_write("X");
    ASSERT_TRUE(generation.has_value());
    keeper.start_cleanup(*generation);
    // The restore runs on another thread, so the test polls for it instead of sleeping a fixed
    // time.
    ASSERT_TRUE(test::eventually([&] { return clipboard.content().text == "abc"; }, "the clipboard's restore"));
    EXPECT_EQ(keeper.saved_kind(), SavedKind::Unset);
}

// Its clean-up threads never outlive the keeper, and going away is a quit: what is pending
// is put back at once, without waiting out the delay.
TEST(ClipboardKeeper, GoingAwayRestoresAndJoinsThePendingCleanUps) {
    FakeClipboard clipboard;
    clipboard.user_copies_text("abc");
    {
        // The inner block ends the keeper's life before the check, and the clipboard outlives it
        // because the keeper still writes to it while going away.
        ClipboardKeeper keeper(clipboard, NEVER_BY_ITSELF);
        // Each paste comes while the one before is still pending. The saved content has to remain
        // "abc"; saving again would put back "X" or "Y".
        for (const char* text : {"X", "Y", "Z"}) {
            auto generation = keeper.save_and_write(text);
            ASSERT_TRUE(generation.has_value());
            keeper.start_cleanup(*generation);
        }
    }
    EXPECT_EQ(clipboard.content().text, "abc");
}

TEST(ClipboardKeeper, APoisonedLockAtQuitNeitherRestoresNorWaitsOutTheDelay) {
    FakeClipboard clipboard;
    clipboard.user_copies_text("abc");
    ClipboardKeeper keeper(clipboard, NEVER_BY_ITSELF);
    auto generation = keeper.save_and_write("X");
    ASSERT_TRUE(generation.has_value());
    keeper.start_cleanup(*generation);
    keeper.poison_for_test();
    // If the clean-up still waited, joining it would take the whole ten minutes.
    keeper.restore_pending_clipboard_now();  // returns: the clean-up stood down
    EXPECT_EQ(clipboard.content().text, "X");
    // Only the first save and write reached the clipboard; a restore would have added a call.
    EXPECT_EQ(clipboard.calls(), (std::vector<std::string>{"read", "write"}));
}

TEST(ClipboardKeeper, AFailedHistoryCopyKeepsThePendingRestore) {
    FakeClipboard clipboard;
    clipboard.user_copies_text("abc");
    ClipboardKeeper keeper(clipboard, NEVER_BY_ITSELF);
    auto generation = keeper.save_and_write("X");
    ASSERT_TRUE(generation.has_value());
    keeper.start_cleanup(*generation);
    // Set after the paste, so the failure hits the history copy and not save_and_write.
    clipboard.fail_writes(1, "clipboard busy");
    EXPECT_EQ(keeper.copy_text("from history"), Status(fail("clipboard busy")));
    // The user's content is given up only once a copy has succeeded. Dropping it before the write
    // would lose "abc" here.
    EXPECT_EQ(keeper.saved_kind(), SavedKind::Content);
    // Ends the delay at once, which shows that the clean-up started earlier is still alive after
    // the failed copy.
    keeper.expire_cleanup_delay_for_test();
    ASSERT_TRUE(test::eventually([&] { return keeper.saved_kind() == SavedKind::Unset; }, "the clean-up"));
    EXPECT_EQ(clipboard.content().text, "abc");
}

// Here the user asked for the copy, so it is written even though the saved state behind the lock
// cannot be relied on.
TEST(ClipboardKeeper, AHistoryCopyBehindAPoisonedLockIsStillWritten) {
    FakeClipboard clipboard;
    ClipboardKeeper keeper(clipboard, NEVER_BY_ITSELF);
    keeper.poison_for_test();
    EXPECT_TRUE(keeper.copy_text("from history").has_value());
    EXPECT_EQ(clipboard.content(), (FakeClipboardContent{"from history", {}, ClipboardMarking::Private}));
}

TEST(ClipboardKeeper, ARestoreThatCannotBeDoneIsLoggedAndForgotten) {
    test::LogCapture log;
    FakeClipboard clipboard;
    clipboard.user_copies_text("abc");
    ClipboardKeeper keeper(clipboard, NEVER_BY_ITSELF);
    ASSERT_TRUE(keeper.save_and_write("X").has_value());
    // A restore goes through replace, not write, so this failure leaves the paste itself
    // untouched.
    clipboard.fail_replaces(1, "clipboard busy");
    keeper.restore_clipboard();
    EXPECT_TRUE(log.contains("clipboard not restored: clipboard busy"));
    EXPECT_EQ(keeper.saved_kind(), SavedKind::Unset);
    // Nothing stale is left: a later paste saves what the clipboard holds then.
    clipboard.user_copies_text("later");
    // If the failed restore had left "abc" behind, this save would keep it and the last check
    // would find "abc" instead of "later".
    auto generation = keeper.save_and_write("Y");
    ASSERT_TRUE(generation.has_value());
    keeper.restore_clipboard();
    EXPECT_EQ(clipboard.content().text, "later");
}

}  // namespace
}  // namespace qf
