/*
 * Fails each read and write with one shared error text, leaving the arguments unused.
 */
#include "platform/linux/clipboard.hpp"

namespace qf {

namespace {
constexpr const char* UNAVAILABLE = "the clipboard is not available here";
}  // namespace

// The return type carries no error, so callers get a default stamp instead.
ClipboardStamp UnavailableClipboard::stamp() { return {}; }

Result<ClipboardContent> UnavailableClipboard::read() { return fail(UNAVAILABLE); }

Result<ClipboardStamp> UnavailableClipboard::write_text(std::string_view, ClipboardMarking) {
    return fail(UNAVAILABLE);
}

Result<ReplaceOutcome> UnavailableClipboard::replace_if_unchanged(ClipboardStamp, const ClipboardContent&) {
    return fail(UNAVAILABLE);
}

}  // namespace qf
