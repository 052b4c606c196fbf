#pragma once
// Text injection: the round's text reaches the focused window as a paste (the text on the
// clipboard, then Ctrl+V), and the user's clipboard comes back a few seconds later.
//
// A paste refuses windows of processes more privileged than the program, waits until the
// user has let go of every modifier key (a round closed at its limit may still have the talk
// key held, and Ctrl+Alt+V is not a paste), and can complete an open input-method
// composition first.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "paste/clipboard_keeper.hpp"
#include "platform/clipboard.hpp"
#include "platform/foreground_window.hpp"
#include "platform/input_method.hpp"
#include "platform/key_simulator.hpp"

namespace qf {

struct PasteServices {
    Clipboard& clipboard;
    Keyboard& keyboard;
    ForegroundWindow& foreground;
    InputMethod& input_method;
};

struct PasteConfig {
    // From the call to the paste: the HUD goes away and the focus settles.
    std::chrono::milliseconds before_paste{220};
    // From the clipboard write to the key presses.
    std::chrono::milliseconds write_to_keys{120};
    // From the paste to the clipboard's restore.
    std::chrono::milliseconds cleanup_delay{3000};
    // How often, and how long at most, the paste looks whether the modifier keys are up.
    std::chrono::milliseconds modifier_poll_interval{50};
    std::chrono::milliseconds modifier_wait_limit{2000};
};

// A paste that did not reach its window: the UI message key and the cause for the log.
struct PasteFailure {
    std::string key;
    std::string cause;
    bool operator==(const PasteFailure&) const = default;
};

enum class CommitIme { No, Yes };

enum class TargetVerdict { Allowed, Refused };

// Whether the foreground window's process may receive the paste: refused when it cannot be
// opened, its level cannot be read, or its level is above the program's. Without a
// foreground window, its process id or the program's own level, the check is skipped.
[[nodiscard]] TargetVerdict check_paste_target(ForegroundWindow& foreground);

// Completes the foreground window's input-method composition, when it has one.
void commit_composition(ForegroundWindow& foreground, InputMethod& input_method);

// Returns once no modifier key is down, looking every `poll`; fails when one is still down
// after `limit`, or the keyboard cannot tell.
[[nodiscard]] Status wait_for_modifiers_up(Keyboard& keyboard, std::chrono::milliseconds poll,
                                           std::chrono::milliseconds limit);

// Ctrl+V: Control down, the "v" key clicked, Control up. The first error among the click and
// the release is the failure; the simulator is dropped before this returns, releasing
// whatever it still holds.
[[nodiscard]] Status press_paste_keys(Keyboard& keyboard);

// The program's paste: one per process, made by start-up, which runs its restore at quit.
class Paster {
public:
    explicit Paster(PasteServices services, PasteConfig config = {});

    // Pastes `text` into the focused window. `hide_hud` runs once the first pause is over. An
    // empty text (after dropping control characters) counts as written and touches nothing.
    // Blocks its thread for the pauses and the modifier wait.
    [[nodiscard]] Result<void, PasteFailure> inject_text(const std::function<void()>& hide_hud, CommitIme commit_ime,
                                                         std::string_view text);

    // The history's copy: the text on the clipboard, marked private; the saved clipboard
    // content is forgotten under the same lock. Fails with the clipboard's text.
    [[nodiscard]] Status copy_text(std::string_view text) { return m_keeper.copy_text(text); }

    // At quit: puts the user's clipboard back now and ends the pending clean-ups.
    void restore_pending_clipboard_now() { m_keeper.restore_pending_clipboard_now(); }

    [[nodiscard]] ClipboardKeeper& keeper() { return m_keeper; }

private:
    PasteServices m_services;
    PasteConfig m_config;
    ClipboardKeeper m_keeper;
};

}  // namespace qf
