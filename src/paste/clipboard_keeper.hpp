#pragma once
// The user's clipboard around the program's pastes: what it held before the first paste is
// saved, and put back some seconds after the last one, unless the user has changed the
// clipboard meanwhile.
//
// The saved value (SAVED_CLIPBOARD_TEXT) sits with the stamp of the program's newest write
// and a generation behind one lock. The generation grows at every paste that writes, every
// copy of a history text and every restore-now; a clean-up acts only while the generation
// is still the one of its paste, so of several pastes within the delay only the newest
// clean-up restores. Every put-back happens in the same opening of the clipboard that
// checks that it still holds the program's newest write.
//
// Lock order: the saved value's lock, then the clipboard's own; clipboard operations run
// under it (they are short and never wait for the network), log lines after it. The list of
// clean-up threads has a lock of its own, never held with the saved value's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "platform/clipboard.hpp"

namespace qf {

enum class SavedKind {
    Unset,       // nothing saved
    Content,     // what the clipboard held: text, nothing, or other content
    Unreadable,  // the clipboard could not be read: nothing to put back
};

// SAVED_CLIPBOARD_TEXT's value.
struct SavedClipboard {
    SavedKind kind = SavedKind::Unset;
    ClipboardContent content;  // Content only
    std::string error;         // Unreadable only: why
};

// What the clipboard holds now, for saving; Unreadable when it cannot be read.
[[nodiscard]] SavedClipboard read_clipboard_text(Clipboard& clipboard);

// Puts the text on the clipboard marked private (kept out of monitoring, the cloud
// clipboard and the clipboard history); the stamp of that content, or the clipboard's
// error text.
[[nodiscard]] Result<ClipboardStamp> write_clipboard_text(Clipboard& clipboard, std::string_view text);

// One paste's claim on a clean-up; none when the lock was poisoned (nothing was saved).
using PasteGeneration = std::optional<std::uint64_t>;

class ClipboardKeeper {
public:
    ClipboardKeeper(Clipboard& clipboard, std::chrono::milliseconds cleanup_delay);
    // Restores what is pending and joins every clean-up thread.
    ~ClipboardKeeper();
    ClipboardKeeper(const ClipboardKeeper&) = delete;
    ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;

    // A paste's clipboard step, in one hold of the lock: saves what the clipboard holds
    // (kept instead when the clipboard still holds the program's previous paste, whose
    // saved value is the user's), then writes the text. A failed write puts the user's
    // content back at once and fails with the clipboard's text. A poisoned lock: only the
    // write.
    [[nodiscard]] Result<PasteGeneration> save_and_write(std::string_view text);

    // Puts the saved content back now, if the clipboard still holds the program's newest
    // write; forgets it either way. Never fails; a poisoned lock does nothing.
    void restore_clipboard();

    // After a successful paste: a thread that waits out the delay and then restores, unless
    // a later paste, copy or restore took over. Joins the clean-ups that this paste
    // replaced. A thread that cannot be started leaves the saved value to the next paste's
    // clean-up or the restore at quit.
    void start_cleanup(PasteGeneration generation);

    // The history's copy: writes the text marked private and forgets the saved value in one
    // hold of the lock, so no pending clean-up can put older content over the copy. A
    // poisoned lock: the write only.
    [[nodiscard]] Status copy_text(std::string_view text);

    // At quit: pending clean-ups end without acting, the saved content is put back now (if
    // the clipboard still holds the program's write) and their threads are joined.
    void restore_pending_clipboard_now();

    [[nodiscard]] SavedKind saved_kind();

    // Test hooks: makes the pending clean-ups due now; poisons the saved value's lock.
    void expire_cleanup_delay_for_test();
    void poison_for_test();

private:
    struct State {
        SavedClipboard saved;
        // The stamp of the program's newest paste on the clipboard; none after a restore,
        // a forget or a failed write.
        std::optional<ClipboardStamp> our_stamp;
        std::uint64_t generation = 0;
        // Clean-ups of this generation or older are due now (test hook).
        std::uint64_t due_through = 0;
    };
    using Guard = Guarded<State>::Guard;

    // The clean-up thread's body (clipboard_cleanup_thread).
    void clipboard_cleanup_thread(std::uint64_t generation, std::chrono::steady_clock::time_point due);
    // Takes the saved value and puts it back over the program's newest write; the
    // clipboard's error, for the log once the lock is released.
    [[nodiscard]] static Status restore_locked(Clipboard& clipboard, State& state);
    void join_cleanups(std::optional<std::uint64_t> older_than);

    Clipboard& m_clipboard;
    std::chrono::milliseconds m_cleanup_delay;
    Guarded<State> m_state;
    Guarded<std::vector<std::pair<std::uint64_t, ThreadHandle>>> m_cleanups;
};

}  // namespace qf
