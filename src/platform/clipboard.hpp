#pragma once
// The system clipboard, as the paste needs it: read what it holds, put text on it, and put
// back what it held before, only while nobody has changed it since.
//
// Every change of the clipboard's content, by this program or any other, gives it a new
// stamp (a sequence number, or the count of the times this program owned it). A replace
// compares the stamp in the same opening of the clipboard that changes it, so a copy made by
// the user is never overwritten by a stale restore.
//
// Opening a clipboard that another program holds is retried a few times inside each
// operation; an operation that still cannot open it fails with the system's text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qf {

// Identifies one state of the clipboard's content.
struct ClipboardStamp {
    std::uint64_t value = 0;
    bool operator==(const ClipboardStamp&) const = default;
};

enum class ClipboardKind {
    Empty,  // no content at all
    Text,   // holds Unicode text (and perhaps other formats beside it)
    Other,  // holds content, none of it text
};

// Every format the clipboard held, as the platform copied it, to be put back whole. Opaque
// to the core: only the clipboard that made it reads it.
class ClipboardFormats {
public:
    virtual ~ClipboardFormats() = default;
};

struct ClipboardContent {
    ClipboardKind kind = ClipboardKind::Empty;
    // Text: the text, as UTF-8.
    std::string text;
    // Text and Other: all the formats, when the platform could copy them; else null.
    std::shared_ptr<const ClipboardFormats> formats;
};

// How text the program writes is marked.
enum class ClipboardMarking {
    Plain,
    // Kept out of clipboard monitoring, the cloud clipboard and the clipboard history.
    Private,
};

enum class ReplaceOutcome {
    Replaced,
    ChangedMeanwhile,  // the stamp was no longer the expected one; nothing was changed
};

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The stamp of the current content.
    [[nodiscard]] virtual ClipboardStamp stamp() = 0;

    // What the clipboard holds. Fails when it cannot be read: held by another program after
    // the retries, a time-out, or text that cannot be converted.
    [[nodiscard]] virtual Result<ClipboardContent> read() = 0;

    // Replaces the content by the text; returns the stamp of that content. A failure may
    // leave the clipboard emptied (the platform empties before it writes).
    [[nodiscard]] virtual Result<ClipboardStamp> write_text(std::string_view text, ClipboardMarking marking) = 0;

    // In one opening of the clipboard: when its stamp is still `expected`, replaces the
    // content by `content` (Empty: empties it; with formats: puts every format back; Text
    // without formats: the text, unmarked); otherwise changes nothing. Other content
    // without formats cannot be put back: refused as a failure.
    [[nodiscard]] virtual Result<ReplaceOutcome> replace_if_unchanged(ClipboardStamp expected,
                                                                      const ClipboardContent& content) = 0;
};

}  // namespace qf
