#pragma once
// The clipboard of an X display: the CLIPBOARD selection.
//
// Reading asks the selection's owner for its targets and converts them, each answer awaited
// for a bounded time and the whole read for another, and keeps at most a bounded number of
// bytes: an owner that never answers, or sends an incremental (INCR) transfer without end,
// makes the read fail (or, past the text, leaves the other formats unsaved) instead of
// hanging the paste. The text is the UTF8_STRING (else text/plain;charset=utf-8, STRING as
// Latin-1, TEXT); an owner that offers no text holds "something else".
//
// Writing makes the program the selection's owner. Its own connection and thread serve
// every request while it owns it: TARGETS, TIMESTAMP, MULTIPLE, the text as UTF8_STRING,
// text/plain;charset=utf-8, TEXT and (when Latin-1 can carry it) STRING, or every target of
// a saved content put back. Content larger than one piece goes out incrementally (INCR); a
// requestor that stops taking the pieces is dropped after a while, and the thread never
// waits for one. A private write also offers "x-kde-passwordManagerHint" = "secret", the one
// mark X11's clipboard managers know (KDE's Klipper, and managers that follow it, keep such
// content out of their history); there is no cloud clipboard or monitoring standard to opt
// out of. At the end, a clipboard manager on the display (CLIPBOARD_MANAGER) is asked to
// copy what the program owns (SAVE_TARGETS), so a restored content outlives the program.
//
// The stamp counts the changes of the selection's owner, as XFixes reports them to the
// reading connection, and the program's own changes of what it serves. A replace first
// brings the count up to date with a round trip; when it still names the program's write,
// the serving thread, which still owns the selection, swaps what it serves (or gives the
// selection up, with the time of its write, so a newer owner keeps it). The owner never
// changes on a restore, so a copy the user made meanwhile is never taken over; and as a
// write here never empties the clipboard, content of another program's is never replaced,
// whatever the stamp.
//
// Only an X display is served: in a Wayland session without one, or without any display,
// every operation fails with the reason, which contains X11_NOT_AVAILABLE_MARKER.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "platform/clipboard.hpp"
#include "platform/linux/x11_display.hpp"

namespace qf {

struct X11ClipboardConfig {
    // How long a read waits for each answer of the owner (a conversion, or the next piece of
    // an incremental transfer), and for the whole read.
    std::chrono::milliseconds answer_limit{1000};
    std::chrono::milliseconds read_limit{2500};
    // The most a read keeps, every format together; larger text fails the read, larger other
    // formats are not saved.
    std::size_t max_content_bytes = 32u << 20;
    std::size_t max_targets = 100;
    // The largest piece sent in one property (also bounded by the server's request size);
    // larger content goes incrementally.
    std::size_t piece_bytes = 256u << 10;
    // A requestor that takes no piece of an incremental transfer for this long is dropped.
    std::chrono::milliseconds transfer_limit{5000};
    // At the end, how long the clipboard manager may take to copy what the program owns.
    std::chrono::milliseconds handoff_limit{2000};
    // Where to find the display; none: this process's environment.
    std::optional<DisplayEnvironment> environment;
};

class X11Clipboard final : public Clipboard {
public:
    explicit X11Clipboard(X11ClipboardConfig config = {});
    // Hands what the program owns to a clipboard manager (bounded), ends the serving thread
    // and closes both connections.
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // Opens the display twice (reads, and the serving thread). On failure (no display,
    // Wayland, no XFixes, no thread) the clipboard stays unavailable and every operation fails
    // with this text.
    [[nodiscard]] Status start();

    ClipboardStamp stamp() override;
    Result<ClipboardContent> read() override;
    Result<ClipboardStamp> write_text(std::string_view text, ClipboardMarking marking) override;
    Result<ReplaceOutcome> replace_if_unchanged(ClipboardStamp expected, const ClipboardContent& content) override;

    struct Reader;
    struct Server;

private:
    X11ClipboardConfig m_config;
    // Lock order: the reader's, then the server's shared state.
    std::unique_ptr<Guarded<Reader>> m_reader;
    std::shared_ptr<Server> m_server;
};

}  // namespace qf
