/*
 * Keeps one in-memory clipboard content under a single lock and plays both sides of it: the
 * program reading, writing and putting back, and the user copying in between. Content changes go
 * through one helper that also moves the stamp, so a stamp taken from a write tells a later
 * replace whether anything happened since. Failures and interruptions are armed beforehand and
 * used up by the operation they target.
 */
#include "platform/fake/clipboard.hpp"

#include <memory>
#include <utility>

namespace qf {

namespace {

// What the fake's read keeps for a later put-back: the content itself.
struct FakeFormats final : ClipboardFormats {
    explicit FakeFormats(FakeClipboardContent held) : content(std::move(held)) {}
    FakeClipboardContent content;
};

}  // namespace

// The caller must hold the lock. Stamp and count move even when the new content equals the old, so
// copying the same text again still counts as a change.
void FakeClipboard::change(State& state, FakeClipboardContent content) {
    state.content = std::move(content);
    ++state.stamp;
    ++state.changes;
}

// Uses up one armed failure. With a count of 2 the next two calls return true and the third false;
// the error text stays in place, so callers can still read it afterwards.
bool FakeClipboard::take_failure(Failure& failure) {
    if (failure.count <= 0) return false;
    --failure.count;
    return true;
}

ClipboardStamp FakeClipboard::stamp() { auto state = m_state.lock(); return {state->stamp}; }

Result<ClipboardContent> FakeClipboard::read() {
    auto s = m_state.lock();
    s->calls.emplace_back("read");
    if (take_failure(s->read_failure)) return fail(s->read_failure.error);
    ClipboardContent out;
    const FakeClipboardContent& held = s->content;
    // Text wins when both are present: text beside "image/png" reads as Text, and the image
    // survives only through the kept formats.
    if (held.text) {
        out.kind = ClipboardKind::Text;
        out.text = *held.text;
    } else if (!held.other_formats.empty()) {
        out.kind = ClipboardKind::Other;
    }
    if (out.kind != ClipboardKind::Empty && s->keeps_formats) out.formats = std::make_shared<FakeFormats>(held);
    return out;
}

Result<ClipboardStamp> FakeClipboard::write_text(std::string_view text, ClipboardMarking marking) {
    std::function<void()> after_write;
    ClipboardStamp written;
    {
        auto s = m_state.lock();
        s->calls.emplace_back("write");
        if (take_failure(s->write_failure)) {
            // Emptying is a real change, so the stamp moves although the write reports failure.
            if (s->write_failure.how == FakeWriteFailure::AfterEmptying) change(*s, {});
            return fail(s->write_failure.error);
        }
        change(*s, FakeClipboardContent{std::string(text), {}, marking});
        written = ClipboardStamp{s->stamp};
        // Taken out under the lock so that it runs once; a failed write returned earlier and
        // leaves it armed.
        after_write = std::exchange(s->after_write, nullptr);
    }
    // The lock is released by now, so the action may use this clipboard itself. If it copies
    // something, the stamp returned below is already out of date.
    if (after_write) after_write();
    return written;
}

void FakeClipboard::after_next_write(std::function<void()> action) {
    auto s = m_state.lock();
    s->after_write = std::move(action);
}

Result<ReplaceOutcome> FakeClipboard::replace_if_unchanged(ClipboardStamp expected, const ClipboardContent& content) {
    auto s = m_state.lock();
    s->calls.emplace_back("replace");
    // This copy comes before the stamp check: with 2 expected and 2 current, it moves the stamp to
    // 3 and the replace reports ChangedMeanwhile.
    if (auto copied = std::exchange(s->copy_before_replace, std::nullopt)) {
        change(*s, FakeClipboardContent{std::move(*copied), {}, ClipboardMarking::Plain});
    }
    if (take_failure(s->replace_failure)) return fail(s->replace_failure.error);
    if (s->stamp != expected.value) return ReplaceOutcome::ChangedMeanwhile;
    // Kept formats come first because they restore everything, marking included; the text branch
    // below always puts back Plain. A null pointer casts to null and falls through to the kind.
    if (auto* formats = dynamic_cast<const FakeFormats*>(content.formats.get())) {
        change(*s, formats->content);
    } else if (content.kind == ClipboardKind::Text) {
        change(*s, FakeClipboardContent{content.text, {}, ClipboardMarking::Plain});
    } else if (content.kind == ClipboardKind::Empty) {
        change(*s, {});
    } else {
        return fail("non-text content without its formats cannot be put back");
    }
    return ReplaceOutcome::Replaced;
}

void FakeClipboard::user_copies_text(std::string_view text) {
    user_copies(FakeClipboardContent{std::string(text), {}, ClipboardMarking::Plain});
}

void FakeClipboard::user_copies(FakeClipboardContent content) {
    auto state = m_state.lock();
    change(*state, std::move(content));
}

void FakeClipboard::user_empties() {
    auto state = m_state.lock();
    change(*state, {});
}

void FakeClipboard::fail_reads(int count, std::string error) {
    auto state = m_state.lock();
    state->read_failure = {count, std::move(error), FakeWriteFailure::Untouched};
}

void FakeClipboard::fail_writes(int count, std::string error, FakeWriteFailure how) {
    auto state = m_state.lock();
    state->write_failure = {count, std::move(error), how};
}

void FakeClipboard::fail_replaces(int count, std::string error) {
    auto state = m_state.lock();
    state->replace_failure = {count, std::move(error), FakeWriteFailure::Untouched};
}

void FakeClipboard::stop_keeping_formats() { auto state = m_state.lock(); state->keeps_formats = false; }

void FakeClipboard::user_copies_before_next_replace(std::string text) {
    auto state = m_state.lock();
    state->copy_before_replace = std::move(text);
}

FakeClipboardContent FakeClipboard::content() { auto state = m_state.lock(); return state->content; }

std::vector<std::string> FakeClipboard::calls() { auto state = m_state.lock(); return state->calls; }

std::size_t FakeClipboard::change_count() { auto state = m_state.lock(); return state->changes; }

}  // namespace qf
