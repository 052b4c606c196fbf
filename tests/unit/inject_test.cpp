/*
 * Drives a paste from start to finish against fakes: Paster hides the HUD, checks the foreground
 * window, waits for the modifier keys, saves the clipboard, writes the text, presses Ctrl+V and
 * later has its keeper put the clipboard back. PasteRig joins these parts and records the
 * clipboard's text at each Ctrl+V, which stands for what the target window received. The tests
 * compare that record, the key events and the final clipboard. Later tests run pastes on other
 * threads to check turns, waits and quitting, and the last one uses the X11 classes without a
 * display.
 */
#include "paste/inject.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/clipboard.hpp"
#include "platform/fake/foreground_window.hpp"
#include "platform/fake/input_method.hpp"
#include "platform/fake/key_simulator.hpp"
#include "platform/linux/input_method.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_foreground_window.hpp"
#include "platform/linux/x11_key_simulator.hpp"
#include "state/i18n.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace qf {

// GoogleTest finds this through the namespace of its argument, so it has to stay outside the
// unnamed namespace below. It makes a failed comparison print the key and the cause.
void PrintTo(const PasteFailure& failure, std::ostream* out) { *out << failure.key << ": " << failure.cause; }

namespace {

using namespace std::chrono_literals;

const Modifiers NONE{};
const Modifiers CTRL_ALT{Modifier::Control, Modifier::Alt};

// A user's copy is expected as Plain and the program's own write as Private, so an X from the user
// and an X from a paste are different expected contents.
FakeClipboardContent text_content(std::string text, ClipboardMarking marking = ClipboardMarking::Plain) {
    return {std::move(text), {}, marking};
}

// Has a format but no text, so a save that kept text alone would lose it.
const FakeClipboardContent IMAGE{std::nullopt, {"image/png"}, ClipboardMarking::Plain};
const FakeClipboardContent RICH_TEXT{"abc", {"text/html", "text/rtf"}, ClipboardMarking::Plain};

// A paste's world: the fakes, the paster, and what the target window received at each Ctrl+V.
struct PasteRig {
    // The fakes are declared before the paster, which works on them by reference, so they are
    // built first and destroyed last.
    FakeClipboard clipboard;
    FakeKeyboard keyboard;
    FakeForegroundWindow foreground;
    FakeInputMethod input_method;
    Paster paster{{clipboard, keyboard, foreground, input_method}, test::fast_paste_config()};
    // An entry without a value is a Ctrl+V that came while the clipboard held no text.
    std::vector<std::optional<std::string>> pasted;
    int hud_hidden = 0;

    PasteRig() {
        // The clipboard is read at the moment of the click, since a restore may have replaced the
        // text by the time a test looks. The hook captures this, so a rig has to stay where it was
        // built.
        keyboard.on_paste([this] { pasted.push_back(clipboard.content().text); });
    }

    Result<void, PasteFailure> paste(std::string_view text, CommitIme commit_ime = CommitIme::No) {
        return paster.inject_text([this] { ++hud_hidden; }, commit_ime, text);
    }

    // The delay of every pending clean-up ends now; returns once they have acted.
    [[nodiscard]] ::testing::AssertionResult run_cleanups() {
        paster.keeper().expire_cleanup_delay_for_test();
        // Unset means that the keeper has nothing left to put back. That state is reached both
        // when the clean-up restores the old content and when it leaves a newer copy alone.
        return test::eventually([&] { return paster.keeper().saved_kind() == SavedKind::Unset; },
                                "the clipboard clean-up");
    }
};

// Clipboard errors, key errors and the program's end share this key and differ in their cause; a
// refused window has a key of its own, error.cannot_write_here.
PasteFailure write_failed(std::string cause) { return {"error.write_failed", std::move(cause)}; }

// The user's clipboard around the program's pastes: what the target window got, what the
// clipboard holds once everything settled, and what each paste answered.
TEST(InjectText, ClipboardScenarios) {
    struct Case {
        const char* name;
        std::function<void(PasteRig&)> steps;  // the last paste's answer is checked below
        std::optional<PasteFailure> failure;   // of the last paste
        std::vector<std::optional<std::string>> pasted;
        // Empty braces in the table stand for an empty clipboard.
        FakeClipboardContent clipboard_after;
        std::vector<std::string> key_events;   // of every paste
    };
    // The whole key sequence of one paste. Control has to come up at the end, or the user's next
    // keystrokes would act as shortcuts.
    const std::vector<std::string> PASTE_KEYS{"Control down", "click v", "Control up"};
    const auto no_failure = std::optional<PasteFailure>{};
    // The steps write their answer here through a reference capture and the loop below reads it.
    // It is reset for each case, so one case's answer cannot pass for the next one's.
    Result<void, PasteFailure> last;

    const Case cases[] = {
        {"text before: it comes back",
         [&](PasteRig& r) {
             // The keeper saves abc, X is written and clicked, and the clean-up then replaces X
             // with abc.
             r.clipboard.user_copies_text("abc");
             last = r.paste("X");
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X"}, text_content("abc"), PASTE_KEYS},
        {"empty before: emptied",
         [&](PasteRig& r) {
             // An empty clipboard is a state to restore as well: the clean-up removes X instead of
             // leaving it behind.
             r.clipboard.user_empties();
             last = r.paste("X");
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X"}, {}, PASTE_KEYS},
        {"non-text content before: restored in all its formats",
         [&](PasteRig& r) {
             r.clipboard.user_copies(IMAGE);
             last = r.paste("X");
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X"}, IMAGE, PASTE_KEYS},
        {"rich text before: every format comes back, not just the text",
         [&](PasteRig& r) {
             // Putting back just "abc" would look right in a plain editor but lose the HTML and
             // RTF forms.
             r.clipboard.user_copies(RICH_TEXT);
             last = r.paste("X");
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X"}, RICH_TEXT, PASTE_KEYS},
        {"non-text content the platform cannot copy: not emptied, the paste stays",
         [&](PasteRig& r) {
             // With its formats not kept, the image cannot be put back. The pasted text then
             // stays, because emptying the clipboard would not bring the image back either.
             r.clipboard.stop_keeping_formats();
             r.clipboard.user_copies(IMAGE);
             last = r.paste("X");
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X"}, text_content("X", ClipboardMarking::Private), PASTE_KEYS},
        {"the user copies during the delay: left alone",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             last = r.paste("X");
             // This copy makes the saved abc out of date, and restoring it would destroy what the
             // user has just copied.
             r.clipboard.user_copies_text("mine");
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X"}, text_content("mine"), PASTE_KEYS},
        {"the user copies the pasted text itself during the delay: still theirs",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             last = r.paste("X");
             // The characters equal the pasted ones, so comparing texts could not tell the user's
             // copy from the program's write. The expected content is Plain, which shows that it
             // is the user's.
             r.clipboard.user_copies_text("X");
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X"}, text_content("X"), PASTE_KEYS},
        {"the user copies as the clean-up opens the clipboard: left alone",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             last = r.paste("X");
             // The copy lands just before the replacement itself, so a check made earlier in the
             // clean-up would not notice it and "mine" would be overwritten.
             r.clipboard.user_copies_before_next_replace("mine");
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X"}, text_content("mine"), PASTE_KEYS},
        {"two pastes within the delay: the user's text comes back after the second",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             ASSERT_TRUE(r.paste("X").has_value());
             // This paste finds the program's own X on the clipboard. Saving that would bring back
             // X at the end, so the abc saved by the first paste has to be carried over.
             last = r.paste("Y");
             EXPECT_EQ(r.clipboard.content(), text_content("Y", ClipboardMarking::Private));
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X", "Y"}, text_content("abc"), {"Control down", "click v", "Control up", "Control down", "click v", "Control up"}},
        {"two pastes with a copy of the user's between: the newer copy comes back",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             ASSERT_TRUE(r.paste("X").has_value());
             // The clipboard no longer holds the program's X when Y is pasted, so "mine" is saved
             // in place of the older abc.
             r.clipboard.user_copies_text("mine");
             last = r.paste("Y");
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X", "Y"}, text_content("mine"), {"Control down", "click v", "Control up", "Control down", "click v", "Control up"}},
        {"busy clipboard on the save: the paste goes on, nothing is put back",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             // The failed read leaves nothing saved. Losing the old content is accepted here,
             // since the alternative would be to lose the paste.
             r.clipboard.fail_reads(1, "clipboard busy");
             last = r.paste("X");
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X"}, text_content("X", ClipboardMarking::Private), PASTE_KEYS},
        {"busy clipboard on the restore: dropped, the paste stays",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             last = r.paste("X");
             // One replacement fails and X still stands afterwards, so the restore is not tried a
             // second time.
             r.clipboard.fail_replaces(1, "clipboard busy");
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X"}, text_content("X", ClipboardMarking::Private), PASTE_KEYS},
        {"write fails: no keys, the clipboard as it was",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             r.clipboard.fail_writes(1, "clipboard busy");
             // The failing cases do not call run_cleanups: the clipboard has to be settled by the
             // time inject_text returns, with no delayed work left.
             last = r.paste("X");
         },
         write_failed("clipboard busy"), {}, text_content("abc"), {}},
        {"write fails after emptying: restored at once",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             // Here the old content is already gone when the write fails, so returning the error
             // alone would leave the user with an empty clipboard.
             r.clipboard.fail_writes(1, "no memory", FakeWriteFailure::AfterEmptying);
             last = r.paste("X");
         },
         write_failed("no memory"), {}, text_content("abc"), {}},
        {"write fails while an earlier paste waits for its clean-up: restored at once",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             ASSERT_TRUE(r.paste("X").has_value());
             // X is still on the clipboard with abc saved behind it. The failure of Y brings abc
             // back without waiting for the delay of the first paste, whose X did reach the
             // window.
             r.clipboard.fail_writes(1, "clipboard busy");
             last = r.paste("Y");
         },
         write_failed("clipboard busy"), {"X"}, text_content("abc"), PASTE_KEYS},
        {"Control cannot be pressed: restored at once",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             // The text is on the clipboard before the first key is pressed, so a failed key step
             // has to undo the write as well.
             r.keyboard.fail_step(KeyStep::PressControl, "input blocked");
             last = r.paste("X");
         },
         write_failed("input blocked"), {}, text_content("abc"), {}},
        {"the click fails: Control is still released, restored at once",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             r.keyboard.fail_step(KeyStep::Click, "input blocked");
             last = r.paste("X");
         },
         write_failed("input blocked"), {}, text_content("abc"), {"Control down", "Control up"}},
        {"Control cannot be released: the dropped simulator releases it, restored at once",
         [&](PasteRig& r) {
             r.clipboard.user_empties();
             // The click went through before this step failed, so X reached the window although
             // the answer is an error. A failure therefore does not prove that nothing was pasted.
             r.keyboard.fail_step(KeyStep::ReleaseControl, "input blocked");
             last = r.paste("X");
         },
         write_failed("input blocked"), {"X"}, {}, {"Control down", "click v", "Control up on drop"}},
        {"no simulator: restored at once",
         [&](PasteRig& r) {
             r.clipboard.user_copies(IMAGE);
             r.keyboard.fail_step(KeyStep::Create, "no input desktop");
             last = r.paste("X");
         },
         write_failed("no input desktop"), {}, IMAGE, {}},
        {"a history copy during the delay: not undone by the clean-up",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             last = r.paste("X");
             // This is a write of the program's own too, marked Private like the paste, but it is
             // meant to stay. The clean-up must not mistake it for the X it came to remove.
             ASSERT_TRUE(r.paster.copy_text("from history").has_value());
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"X"}, text_content("from history", ClipboardMarking::Private), PASTE_KEYS},
        {"quit during the delay: restored at once",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             last = r.paste("X");
             // The restore has to happen inside this call, because nothing here ends the clean-up
             // delay.
             r.paster.restore_pending_clipboard_now();
         },
         no_failure, {"X"}, text_content("abc"), PASTE_KEYS},
        {"quit after the user copied during the delay: their copy stays",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             last = r.paste("X");
             r.clipboard.user_copies_text("mine");
             r.paster.restore_pending_clipboard_now();
         },
         no_failure, {"X"}, text_content("mine"), PASTE_KEYS},
        {"control characters are not pasted",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             // NUL and escape are dropped while newline and tab stay, so the first word and the
             // second join to "lineone".
             last = r.paste(std::string_view("line\0one\x1b\nline\ttwo\x7f", 18));
             ASSERT_TRUE(r.run_cleanups());
         },
         no_failure, {"lineone\nline\ttwo"}, text_content("abc"), PASTE_KEYS},
        {"a lock poisoned earlier: the paste goes on, nothing saved or restored",
         [&](PasteRig& r) {
             r.clipboard.user_copies_text("abc");
             // A poisoned lock costs the user's old content but not the paste, and nothing is left
             // pending, so there is no clean-up to run.
             r.paster.keeper().poison_for_test();
             last = r.paste("X");
         },
         no_failure, {"X"}, text_content("X", ClipboardMarking::Private), PASTE_KEYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case keeps planned failures, saved content and key events from
        // leaking into the next one.
        PasteRig rig;
        last = {};
        c.steps(rig);
        if (c.failure) {
            ASSERT_FALSE(last.has_value());
            EXPECT_EQ(last.error(), *c.failure);
        } else {
            // The message is evaluated when the check fails and not otherwise, so error() is not
            // called on a success.
            EXPECT_TRUE(last.has_value()) << last.error().cause;
        }
        EXPECT_EQ(rig.pasted, c.pasted);
        EXPECT_EQ(rig.clipboard.content(), c.clipboard_after);
        EXPECT_EQ(rig.keyboard.events(), c.key_events);
        // Nothing is left saved for a later paste to put back long after.
        EXPECT_EQ(rig.paster.keeper().saved_kind(), SavedKind::Unset);
    }
}

TEST(InjectText, HidesTheHudAfterThePauseAndBeforeAnythingElse) {
    PasteRig rig;
    PasteConfig config = test::fast_paste_config();
    config.before_paste = 30ms;
    // The configuration is given at construction, so a changed one needs a second paster over the
    // rig's fakes; the rig's own paster stays idle.
    Paster paster({rig.clipboard, rig.keyboard, rig.foreground, rig.input_method}, config);
    const auto called_at = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration hidden_after{};
    // Starts at a value the check below refuses, so a callback that did not run cannot pass as one
    // that saw no clipboard calls.
    std::size_t clipboard_calls_then = 99;
    ASSERT_TRUE(paster
                    .inject_text(
                        [&] {
                            hidden_after = std::chrono::steady_clock::now() - called_at;
                            clipboard_calls_then = rig.clipboard.calls().size();
                        },
                        CommitIme::No, "X")
                    .has_value());
    EXPECT_GE(hidden_after, 30ms);
    EXPECT_EQ(clipboard_calls_then, 0u);
    EXPECT_EQ(rig.pasted, (std::vector<std::optional<std::string>>{"X"}));
}

TEST(InjectText, AMorePrivilegedWindowIsRefusedAndNothingIsTouched) {
    PasteRig rig;
    rig.clipboard.user_copies_text("abc");
    FakeForegroundWindow::Facts elevated;
    elevated.target_level = 0x3000;  // high, the program medium
    rig.foreground.set(elevated);
    auto pasted = rig.paste("X", CommitIme::Yes);
    ASSERT_FALSE(pasted.has_value());
    EXPECT_EQ(pasted.error(), (PasteFailure{"error.cannot_write_here", t("error.elevated_window")}));
    // Hiding comes before the target check, so it happens even for a refused paste, while the
    // steps after the check leave no trace.
    EXPECT_EQ(rig.hud_hidden, 1);
    EXPECT_TRUE(rig.clipboard.calls().empty());
    EXPECT_TRUE(rig.keyboard.events().empty());
    EXPECT_EQ(rig.keyboard.modifier_queries(), 0);
    EXPECT_TRUE(rig.input_method.completed().empty());
    // Looking at the target opens a handle to it, which has to be closed on the refusing path too.
    EXPECT_EQ(rig.foreground.open_targets(), 0);
}

TEST(CheckPasteTarget, RefusesWhatCannotBeShownToBeNoMorePrivileged) {
    struct Case {
        const char* name;
        FakeForegroundWindow::Facts facts;
        TargetVerdict verdict;
    };
    // Starts from the default facts, which are allowed, and applies a change, so each case shows
    // just what departs from that base.
    auto facts = [](auto change) {
        FakeForegroundWindow::Facts f;
        change(f);
        return f;
    };
    // Doubt about an existing target counts against it: an unreadable level or a failed open is
    // refused. Without a window or process id there is no target to compare, so the open failure
    // set there does not matter. When the program's own level is unreadable the paste is allowed,
    // even against 0x4000.
    const Case cases[] = {
        {"same level", {}, TargetVerdict::Allowed},
        {"lower level", facts([](auto& f) { f.target_level = 0x1000; }), TargetVerdict::Allowed},
        {"higher level", facts([](auto& f) { f.target_level = 0x3000; }), TargetVerdict::Refused},
        {"target level unreadable", facts([](auto& f) { f.target_level.reset(); }), TargetVerdict::Refused},
        {"target cannot be opened", facts([](auto& f) { f.open_failure = "access denied"; }), TargetVerdict::Refused},
        {"no foreground window", facts([](auto& f) { f.window.reset(); f.open_failure = "x"; }), TargetVerdict::Allowed},
        {"no process id", facts([](auto& f) { f.process = 0; f.open_failure = "x"; }), TargetVerdict::Allowed},
        {"own level unreadable", facts([](auto& f) { f.own_level.reset(); f.target_level = 0x4000; }),
         TargetVerdict::Allowed},
    };
    for (const Case& c : cases) {
        FakeForegroundWindow foreground;
        foreground.set(c.facts);
        EXPECT_EQ(check_paste_target(foreground), c.verdict) << c.name;
        EXPECT_EQ(foreground.open_targets(), 0) << c.name << ": the target's handle is closed";
    }
}

TEST(InjectText, AnEmptyTextIsWrittenWithoutClipboardOrKeys) {
    // The second text has two characters, both control characters, so emptiness has to be judged
    // after these are removed.
    for (std::string_view text : {std::string_view(""), std::string_view("\x01\x02", 2)}) {
        PasteRig rig;
        rig.clipboard.user_copies_text("abc");
        // With CommitIme::Yes this composition would be completed before an ordinary paste. An
        // empty text leaves even that alone and still answers success.
        rig.input_method.set_composition_length(2);
        EXPECT_TRUE(rig.paste(text, CommitIme::Yes).has_value());
        EXPECT_EQ(rig.hud_hidden, 1);
        EXPECT_TRUE(rig.clipboard.calls().empty());
        EXPECT_TRUE(rig.keyboard.events().empty());
        EXPECT_TRUE(rig.input_method.completed().empty());
    }
}

TEST(InjectText, CompletesAnOpenCompositionOnlyWhenAskedAndThereIsOne) {
    struct Case {
        CommitIme commit;
        std::size_t composition;
        bool window;
        std::vector<WindowRef> completed;
    };
    // Completion needs the request, a composition longer than zero and a foreground window
    // together. Lacking one of them skips the completion but not the paste, which is why the loop
    // expects one pasted text in each case.
    const Case cases[] = {
        {CommitIme::Yes, 3, true, {WindowRef{7}}},
        {CommitIme::Yes, 0, true, {}},
        {CommitIme::No, 3, true, {}},
        {CommitIme::Yes, 3, false, {}},
    };
    for (const Case& c : cases) {
        PasteRig rig;
        FakeForegroundWindow::Facts facts;
        if (!c.window) facts.window.reset();
        rig.foreground.set(facts);
        rig.input_method.set_composition_length(c.composition);
        ASSERT_TRUE(rig.paste("X", c.commit).has_value());
        EXPECT_EQ(rig.input_method.completed(), c.completed);
        EXPECT_EQ(rig.pasted.size(), 1u);
    }
}

TEST(InjectText, WaitsForTheModifierKeysToComeUpBeforePasting) {
    PasteRig rig;
    rig.clipboard.user_copies_text("abc");
    // Each look takes the next entry: Ctrl+Alt twice, then Alt alone, then nothing. A partial
    // release is not enough, so the paste goes on at the fourth look. A key still held would join
    // the simulated one, turning Ctrl+V into Ctrl+Alt+V.
    rig.keyboard.script_modifiers({CTRL_ALT, CTRL_ALT, Modifiers{Modifier::Alt}, NONE});
    ASSERT_TRUE(rig.paste("X").has_value());
    EXPECT_EQ(rig.keyboard.modifier_queries(), 4);
    EXPECT_EQ(rig.pasted, (std::vector<std::optional<std::string>>{"X"}));
}

TEST(InjectText, GivesUpWhenAModifierStaysDownAndLeavesTheClipboardAlone) {
    struct Case {
        const char* name;
        std::function<void(FakeKeyboard&)> keys;
        std::string cause;
    };
    // A script of one entry keeps giving that entry, so Shift stays down here. A keyboard that
    // cannot be read fails the paste instead of counting as one with no keys held.
    const Case cases[] = {
        {"held", [](FakeKeyboard& k) { k.script_modifiers({Modifiers{Modifier::Shift}}); },
         "modifier keys still held after 20 ms"},
        {"unreadable", [](FakeKeyboard& k) { k.fail_modifier_query("no keyboard"); }, "modifier keys: no keyboard"},
    };
    for (const Case& c : cases) {
        PasteRig rig;
        PasteConfig config = test::fast_paste_config();
        config.modifier_wait_limit = 20ms;
        Paster paster({rig.clipboard, rig.keyboard, rig.foreground, rig.input_method}, config);
        rig.clipboard.user_copies_text("abc");
        c.keys(rig.keyboard);
        // An empty function is accepted in place of the callback that hides the HUD.
        auto pasted = paster.inject_text({}, CommitIme::No, "X");
        ASSERT_FALSE(pasted.has_value()) << c.name;
        EXPECT_EQ(pasted.error(), write_failed(c.cause)) << c.name;
        EXPECT_TRUE(rig.clipboard.calls().empty()) << c.name;
        EXPECT_TRUE(rig.keyboard.events().empty()) << c.name;
    }
}

// Two rounds' pastes that reach the keyboard together go one after the other, in round order
// however their threads run: each paste's text is the one on the clipboard at its Ctrl+V,
// neither holds Control over the other's, and the user's clipboard comes back after both.
TEST(InjectText, PastesReleasedTogetherGoOneAtATimeInRoundOrder) {
    PasteRig rig;
    PasteConfig config = test::fast_paste_config();
    config.write_to_keys = 50ms;  // room for another paste's write before the keys
    Paster paster({rig.clipboard, rig.keyboard, rig.foreground, rig.input_method}, config);
    rig.clipboard.user_copies_text("abc");
    // Both turns taken as the rounds closed, the later round's first.
    PasteTurn second = paster.take_turn(8);
    // The round number decides the order, not the moment of taking: 7 goes ahead of 8 although 8
    // was taken first. Both turns have to exist before a paste starts, or round 8 would find
    // nobody ahead of it.
    PasteTurn first = paster.take_turn(7);
    // Both threads start their paste at once.
    std::atomic<int> arrived{0};
    const auto paste_together = [&](std::string_view text, PasteTurn& turn) {
        ++arrived;
        (void)test::eventually([&] { return arrived.load() == 2; }, "both pastes");
        // The turn is moved into the paste, because a turn that the test still held would keep
        // later rounds waiting.
        return paster.inject_text({}, CommitIme::No, text, std::move(turn));
    };
    // The async policy forces a thread of its own. A deferred call would not start until get(),
    // and the two pastes would not meet.
    auto later = std::async(std::launch::async, [&] { return paste_together("second", second); });
    auto earlier = std::async(std::launch::async, [&] { return paste_together("first", first); });
    EXPECT_TRUE(earlier.get().has_value());
    EXPECT_TRUE(later.get().has_value());
    EXPECT_EQ(rig.pasted, (std::vector<std::optional<std::string>>{"first", "second"}));
    EXPECT_EQ(rig.keyboard.events(), (std::vector<std::string>{"Control down", "click v", "Control up", "Control down",
                                                              "click v", "Control up"}));
    paster.keeper().expire_cleanup_delay_for_test();
    EXPECT_TRUE(test::eventually([&] { return rig.clipboard.content() == text_content("abc"); },
                                 "the user's clipboard back"));
}

// While a newer round records (its talk key held) an older round's paste waits for the
// modifier keys past the limit, and pastes once they come up; once no round records, the
// limit holds again.
TEST(InjectText, WaitsForTheKeysAsLongAsANewerRoundRecords) {
    struct Case {
        const char* name;
        Modifiers after;  // the keys once the round stopped recording
        std::optional<PasteFailure> failure;
    };
    // Both cases outlast the limit while the round records. The cause in the second still names
    // the configured 20 ms and not the time really waited.
    const Case cases[] = {
        {"the keys come up", NONE, std::nullopt},
        {"the keys stay down", CTRL_ALT, write_failed("modifier keys still held after 20 ms")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PasteRig rig;
        PasteConfig config = test::fast_paste_config();
        config.modifier_wait_limit = 20ms;
        Paster paster({rig.clipboard, rig.keyboard, rig.foreground, rig.input_method}, config);
        rig.keyboard.script_modifiers({CTRL_ALT});
        // Atomic because the paste's thread reads it while the test's thread changes it.
        std::atomic<bool> recording{true};
        auto pasted = std::async(std::launch::async, [&] {
            return paster.inject_text({}, CommitIme::No, "X", paster.take_turn(1), [&] { return recording.load(); });
        });
        // Each look sleeps at least the poll interval of 1 ms before the next: a hundred looks
        // are well past the limit.
        ASSERT_TRUE(test::eventually(
            [&] {
                // A finished paste also ends this wait, so one that gave up too early is reported
                // by the next check and not as a missed deadline.
                return rig.keyboard.modifier_queries() >= 100 || pasted.wait_for(0ms) == std::future_status::ready;
            },
            "the paste to wait"));
        EXPECT_EQ(pasted.wait_for(0ms), std::future_status::timeout) << "gave up while a round recorded";
        EXPECT_TRUE(rig.keyboard.events().empty());
        // The keys change before the recording flag. The other way round, the paste could see that
        // no round records while Ctrl+Alt is still down, and give up with its limit long past.
        rig.keyboard.script_modifiers({c.after});
        recording = false;
        const auto result = pasted.get();
        if (c.failure) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.failure);
            EXPECT_TRUE(rig.clipboard.calls().empty());
        } else {
            EXPECT_TRUE(result.has_value()) << result.error().cause;
            EXPECT_EQ(rig.pasted, (std::vector<std::optional<std::string>>{"X"}));
        }
    }
}

// At quit a paste that waits, for its turn or for the keys, gives up without touching the
// clipboard or the keys, and none starts any more.
TEST(InjectText, AtQuitAWaitingPasteGivesUpAndNoneStarts) {
    struct Case {
        const char* name;
        std::function<void(PasteRig&, Paster&)> arrange;
        bool stop_first;
        bool looks_at_keys;  // stopped once it waits for them
    };
    // Holds the turn of round 1 while round 2 waits behind it. It lives outside the table because
    // the arranging function returns before the paste starts.
    std::optional<PasteTurn> earlier;
    const Case cases[] = {
        {"waiting for the keys", [](PasteRig& r, Paster&) { r.keyboard.script_modifiers({CTRL_ALT}); }, false, true},
        {"waiting for its turn", [&](PasteRig&, Paster& p) { earlier = p.take_turn(1); }, false, false},
        {"after the stop", [](PasteRig&, Paster&) {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PasteRig rig;
        Paster paster({rig.clipboard, rig.keyboard, rig.foreground, rig.input_method}, test::fast_paste_config());
        c.arrange(rig, paster);
        if (c.stop_first) {
            // With no paste under way there is nothing to wait for, so the stop succeeds even with
            // a limit of zero.
            EXPECT_TRUE(paster.stop(0ms));
        }
        std::atomic<bool> started{false};
        auto pasted = std::async(std::launch::async, [&] {
            started = true;
            // Claims that the talk key stays in use, which lifts the limit on held keys, so the
            // stop is what ends that wait.
            return paster.inject_text({}, CommitIme::No, "X", paster.take_turn(2), [] { return true; });
        });
        // Waiting for a turn leaves no trace in the fakes, so for that case it is enough that the
        // thread has started. The answer is the same if the stop comes before the wait begins, as
        // the last case shows.
        ASSERT_TRUE(test::eventually(
            [&] { return started.load() && (!c.looks_at_keys || rig.keyboard.modifier_queries() > 0); },
            "the paste under way"));
        (void)paster.stop(0ms);
        const auto result = pasted.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), write_failed("the program is ending"));
        EXPECT_TRUE(rig.clipboard.calls().empty());
        EXPECT_TRUE(rig.keyboard.events().empty());
        // Given back while the paster that issued it still exists, since that paster is destroyed
        // at the end of this pass.
        earlier.reset();
    }
}

// Quit between the clipboard write and the keys: the paste presses nothing (the end is about
// to put the user's clipboard back, and keys now would paste that), puts the clipboard back
// itself, and the stop returns once it has.
TEST(InjectText, AtQuitAPasteBetweenItsWriteAndItsKeysPressesNothing) {
    PasteRig rig;
    PasteConfig config = test::fast_paste_config();
    // Long enough to hold the paste between its write and its keys until the stop, so a test that
    // ends at all shows that the stop cuts this wait short.
    config.write_to_keys = 1h;
    Paster paster({rig.clipboard, rig.keyboard, rig.foreground, rig.input_method}, config);
    rig.clipboard.user_copies_text("secret");
    std::atomic<bool> written{false};
    // Tells the test that the write has happened, so the stop below falls after it and not before.
    rig.clipboard.after_next_write([&] { written = true; });
    auto pasted = std::async(std::launch::async, [&] { return paster.inject_text({}, CommitIme::No, "X"); });
    ASSERT_TRUE(test::eventually([&] { return written.load(); }, "the clipboard write"));

    // True means that the paste ended within the deadline, not merely that it was told to.
    EXPECT_TRUE(paster.stop(test::EVENTUALLY_DEADLINE));
    // Once the stop returns, the paste has made its last move: the clipboard is the user's.
    EXPECT_EQ(rig.clipboard.content(), text_content("secret")) << "the stop returned before the paste ended";
    const auto result = pasted.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), write_failed("the program is ending"));
    EXPECT_TRUE(rig.keyboard.events().empty());
    EXPECT_TRUE(rig.pasted.empty());
}

// The window that gets the paste is looked at again after each wait: a window the user moved
// to while the modifier keys were down, or between the clipboard write and the keys, is
// refused like any other, and the clipboard is the user's again.
TEST(InjectText, TheTargetIsLookedAtAgainAfterTheWaits) {
    FakeForegroundWindow::Facts elevated;
    elevated.window = WindowRef{8};
    elevated.target_level = 0x3000;
    struct Case {
        const char* name;
        std::function<void(PasteRig&)> arrange;
        // Serves here as a hook into the wait for the modifier keys: it is called while they are
        // down, and the first case uses that moment to change the foreground window.
        std::function<bool()> talk_key_in_use;
    };
    // The table is built before a rig exists, so the first case reaches the rig of its pass
    // through this pointer, which the loop sets before it pastes.
    PasteRig* current = nullptr;
    // In the first case the window changes before anything is written. In the second X is already
    // on the clipboard, so the refusal also has to bring abc back.
    const Case cases[] = {
        {"while the keys were down",
         [](PasteRig& r) { r.keyboard.script_modifiers({CTRL_ALT, NONE}); },
         [&] {
             current->foreground.set(elevated);
             return true;
         }},
        {"between the write and the keys",
         [&](PasteRig& r) { r.clipboard.after_next_write([&r, elevated] { r.foreground.set(elevated); }); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PasteRig rig;
        current = &rig;
        rig.clipboard.user_copies_text("abc");
        c.arrange(rig);
        const auto result = rig.paster.inject_text({}, CommitIme::No, "X", {}, c.talk_key_in_use);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), (PasteFailure{"error.cannot_write_here", t("error.elevated_window")}));
        EXPECT_TRUE(rig.keyboard.events().empty());
        EXPECT_TRUE(rig.pasted.empty());
        EXPECT_EQ(rig.clipboard.content(), text_content("abc"));
        EXPECT_EQ(rig.foreground.open_targets(), 0);
    }
}

// Without an X display the display's clipboard, keys and foreground window are not
// available: each says why when started, and a paste fails as a write failure that says
// why and touches nothing.
TEST(InjectText, WithoutADisplayAPasteFailsAsAWriteFailure) {
    X11ClipboardConfig clipboard_config;
    // An explicitly empty environment keeps the result from depending on the display of the
    // machine that runs the test.
    clipboard_config.environment = DisplayEnvironment{};
    X11Clipboard clipboard(clipboard_config);
    X11KeyboardConfig keyboard_config;
    // A Wayland name without an X display changes the reason given, so the keyboard's message
    // differs from the other two.
    keyboard_config.environment = DisplayEnvironment{std::nullopt, "wayland-0"};
    X11Keyboard keyboard(keyboard_config);
    X11ForegroundWindow foreground({.environment = DisplayEnvironment{}});
    NoInputMethod input_method;
    EXPECT_EQ(clipboard.start().error(), "the clipboard is not available here: no X display (DISPLAY is not set)");
    EXPECT_EQ(keyboard.start().error(),
              "simulated keys are not available here: a Wayland session without an X display");
    EXPECT_EQ(foreground.start().error(),
              "the foreground window is not available here: no X display (DISPLAY is not set)");

    // A foreground window that cannot be read counts as none, so the target check lets the paste
    // through. It then fails at the query for modifier keys, which is why the cause below starts
    // with those words.
    EXPECT_EQ(check_paste_target(foreground), TargetVerdict::Allowed);
    Paster paster({clipboard, keyboard, foreground, input_method}, test::fast_paste_config());
    auto pasted = paster.inject_text({}, CommitIme::Yes, "X");
    ASSERT_FALSE(pasted.has_value());
    EXPECT_EQ(pasted.error(),
              write_failed("modifier keys: simulated keys are not available here: a Wayland session without an X display"));
    // After a failed start the calls still answer with an error, and the read repeats the reason
    // that start gave.
    EXPECT_EQ(clipboard.read().error(), "the clipboard is not available here: no X display (DISPLAY is not set)");
    EXPECT_FALSE(clipboard.write_text("X", ClipboardMarking::Private).has_value());
    EXPECT_FALSE(keyboard.simulator().has_value());
}

}  // namespace
}  // namespace qf
