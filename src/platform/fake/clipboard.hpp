#pragma once
// An in-memory clipboard for unit tests: text and non-text content, a stamp that moves with
// every change, the user's own copies, and failures of any operation (a busy clipboard, a
// write that fails before or after emptying it).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "platform/clipboard.hpp"

namespace qf {

// What the fake clipboard holds.
struct FakeClipboardContent {
    std::optional<std::string> text;
    // Names of the other formats beside or instead of text ("image/png").
    std::vector<std::string> other_formats;
    ClipboardMarking marking = ClipboardMarking::Plain;
    bool operator==(const FakeClipboardContent&) const = default;
    // For test failure messages.
    friend void PrintTo(const FakeClipboardContent& content, std::ostream* out) {
        *out << (content.text ? "text \"" + *content.text + "\"" : std::string("no text"));
        for (const std::string& format : content.other_formats) *out << " + " << format;
        if (content.marking == ClipboardMarking::Private) *out << " (private)";
    }
};

enum class FakeWriteFailure {
    Untouched,      // the clipboard could not be opened: nothing changed
    AfterEmptying,  // emptied, then the text could not be set: left empty
};

class FakeClipboard final : public Clipboard {
public:
    ClipboardStamp stamp() override;
    Result<ClipboardContent> read() override;
    Result<ClipboardStamp> write_text(std::string_view text, ClipboardMarking marking) override;
    Result<ReplaceOutcome> replace_if_unchanged(ClipboardStamp expected, const ClipboardContent& content) override;

    // The user (or another program) changes the clipboard.
    void user_copies_text(std::string_view text);
    void user_copies(FakeClipboardContent content);
    void user_empties();

    // The next `count` operations of a kind fail with `error`.
    void fail_reads(int count, std::string error);
    void fail_writes(int count, std::string error, FakeWriteFailure how = FakeWriteFailure::Untouched);
    void fail_replaces(int count, std::string error);
    // From now on read copies no formats, as on a platform that cannot: non-text content
    // then cannot be put back.
    void stop_keeping_formats();
    // Right before the next replace opens the clipboard, the user copies this text: the
    // copy and the clean-up meet.
    void user_copies_before_next_replace(std::string text);
    // Runs once, on the writing thread right after the next successful write, with the
    // clipboard's lock released: something happens between a write and what follows it.
    void after_next_write(std::function<void()> action);

    [[nodiscard]] FakeClipboardContent content();
    // "read", "write", "replace" in call order (the stamp is not listed).
    [[nodiscard]] std::vector<std::string> calls();
    [[nodiscard]] std::size_t change_count();

private:
    struct Failure {
        int count = 0;
        std::string error;
        FakeWriteFailure how = FakeWriteFailure::Untouched;
    };
    struct State {
        FakeClipboardContent content;
        std::uint64_t stamp = 1;
        std::size_t changes = 0;
        bool keeps_formats = true;
        Failure read_failure;
        Failure write_failure;
        Failure replace_failure;
        std::optional<std::string> copy_before_replace;
        std::function<void()> after_write;
        std::vector<std::string> calls;
    };
    static void change(State& state, FakeClipboardContent content);
    static bool take_failure(Failure& failure);

    Guarded<State> m_state;
};

}  // namespace qf
