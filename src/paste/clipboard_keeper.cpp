#include "paste/clipboard_keeper.hpp"

#include "state/log.hpp"

namespace qf {

namespace {

void log_unsaved(const SavedClipboard& saved) {
    if (saved.kind == SavedKind::Unreadable) log_line("clipboard not saved: " + saved.error);
}

void log_unrestored(const Status& restored) {
    if (!restored) log_line("clipboard not restored: " + restored.error());
}

}  // namespace

SavedClipboard read_clipboard_text(Clipboard& clipboard) {
    auto content = clipboard.read();
    if (!content) return {SavedKind::Unreadable, {}, content.error()};
    return {SavedKind::Content, std::move(*content), {}};
}

Result<ClipboardStamp> write_clipboard_text(Clipboard& clipboard, std::string_view text) {
    return clipboard.write_text(text, ClipboardMarking::Private);
}

ClipboardKeeper::ClipboardKeeper(Clipboard& clipboard, std::chrono::milliseconds cleanup_delay)
    : m_clipboard(clipboard), m_cleanup_delay(cleanup_delay) {}

ClipboardKeeper::~ClipboardKeeper() { restore_pending_clipboard_now(); }

Result<PasteGeneration> ClipboardKeeper::save_and_write(std::string_view text) {
    SavedClipboard read_now;  // for the log, once unlocked
    Status restored;
    Result<PasteGeneration> outcome;
    {
        auto state = m_state.lock();
        if (state.poisoned()) {
            // Nothing is saved, so nothing will be restored; the paste itself goes on.
            TRY(write_clipboard_text(m_clipboard, text));
            return PasteGeneration{};
        }
        const ClipboardStamp before = m_clipboard.stamp();
        // While the clipboard still holds our previous paste, the saved value is the user's
        // and stays. Otherwise whatever it holds is the user's newest content, even when an
        // older value is still saved (the user copied after our last paste).
        const bool ours_on_top = state->our_stamp == before;
        if (!ours_on_top) {
            read_now = read_clipboard_text(m_clipboard);
            state->saved = read_now;
        }
        ++state->generation;
        m_state.notify_all();  // an earlier paste's clean-up stands down

        auto written = write_clipboard_text(m_clipboard, text);
        if (written) {
            state->our_stamp = *written;
            outcome = PasteGeneration{state->generation};
        } else {
            // Leave no saved value behind for a later paste to restore long after. Untouched,
            // the clipboard still shows the user's content, unless it shows our previous
            // paste.
            const ClipboardStamp now = m_clipboard.stamp();
            if (now == before && !ours_on_top) {
                state->saved = {};
                state->our_stamp.reset();
            } else {
                state->our_stamp = now;
                restored = restore_locked(m_clipboard, *state);
            }
            outcome = fail(written.error());
        }
    }
    log_unsaved(read_now);
    log_unrestored(restored);
    return outcome;
}

Status ClipboardKeeper::restore_locked(Clipboard& clipboard, State& state) {
    SavedClipboard saved = std::exchange(state.saved, {});
    const std::optional<ClipboardStamp> ours = std::exchange(state.our_stamp, std::nullopt);
    if (saved.kind != SavedKind::Content || !ours) return {};
    // Content that could not be copied cannot be put back: our text stays rather than an
    // empty clipboard.
    if (saved.content.kind == ClipboardKind::Other && !saved.content.formats) return {};
    TRY(clipboard.replace_if_unchanged(*ours, saved.content));
    return {};
}

void ClipboardKeeper::restore_clipboard() {
    Status restored;
    {
        auto state = m_state.lock();
        if (state.poisoned()) return;
        restored = restore_locked(m_clipboard, *state);
    }
    log_unrestored(restored);
}

void ClipboardKeeper::clipboard_cleanup_thread(std::uint64_t generation, std::chrono::steady_clock::time_point due) {
    Status restored;
    {
        auto state = m_state.lock();
        (void)state.wait_until(due, [generation](const State& s) {
            return s.generation != generation || s.due_through >= generation;
        });
        // A later paste, a copy of a history text or a restore-now took over.
        if (state->generation != generation) return;
        if (state.poisoned()) return;
        restored = restore_locked(m_clipboard, *state);
    }
    log_unrestored(restored);
}

void ClipboardKeeper::join_cleanups(std::optional<std::uint64_t> older_than) {
    std::vector<ThreadHandle> done;
    {
        auto cleanups = m_cleanups.lock();
        std::erase_if(*cleanups, [&](auto& entry) {
            if (older_than && entry.first >= *older_than) return false;
            done.push_back(std::move(entry.second));
            return true;
        });
    }
    for (ThreadHandle& thread : done) {
        if (auto joined = thread.join(); !joined) log_line("clipboard clean-up: " + joined.error());
    }
}

void ClipboardKeeper::start_cleanup(PasteGeneration generation) {
    if (!generation) return;
    // The clean-ups this paste replaced were told to stand down when it wrote.
    join_cleanups(*generation);
    const auto due = std::chrono::steady_clock::now() + m_cleanup_delay;
    auto thread = spawn_thread({}, [this, g = *generation, due] {
        set_current_thread_name("clipboard-clean");
        clipboard_cleanup_thread(g, due);
    });
    if (!thread) {
        log_line("clipboard clean-up not started: " + thread.error());
        return;
    }
    auto cleanups = m_cleanups.lock();
    cleanups->emplace_back(*generation, std::move(*thread));
}

Status ClipboardKeeper::copy_text(std::string_view text) {
    auto state = m_state.lock();
    TRY(write_clipboard_text(m_clipboard, text));
    if (state.poisoned()) return {};
    state->saved = {};
    state->our_stamp.reset();
    ++state->generation;
    m_state.notify_all();
    return {};
}

void ClipboardKeeper::restore_pending_clipboard_now() {
    Status restored;
    {
        auto state = m_state.lock();
        // Even behind a poisoned lock the pending clean-ups are told to stand down, so the
        // join below never waits out their delay.
        ++state->generation;
        m_state.notify_all();
        if (!state.poisoned()) restored = restore_locked(m_clipboard, *state);
    }
    log_unrestored(restored);
    join_cleanups(std::nullopt);
}

SavedKind ClipboardKeeper::saved_kind() { auto state = m_state.lock(); return state->saved.kind; }

void ClipboardKeeper::expire_cleanup_delay_for_test() {
    {
        auto state = m_state.lock();
        state->due_through = state->generation;
    }
    m_state.notify_all();
}

void ClipboardKeeper::poison_for_test() { m_state.poison_for_test(); }

}  // namespace qf
