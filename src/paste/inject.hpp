#pragma once
// Text injection: the round's text reaches the focused window as a paste (the text on the
// clipboard, then Ctrl+V), and the user's clipboard comes back a few seconds later.
//
// A paste refuses windows of processes more privileged than the program (looked at again
// after every wait, and before the keys when the focus moved), waits until the user has let
// go of every modifier key (a round closed at its limit may still have the talk key held,
// and Ctrl+Alt+V is not a paste), and can complete an open input-method composition first.
//
// Pastes go one at a time, in the order of their turns: the clipboard holds one text between
// its write and the keys, and the keyboard one Control. Lock order: the turns' lock is never
// held while anything else is locked or waited for, except its own waits.
//
// At the program's end the pastes stop before the user's clipboard is put back: a paste
// between its clipboard write and its keys presses nothing, so it never pastes what the end
// puts back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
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
    // How often the paste looks whether the modifier keys are up, and how long it waits for
    // them at most once the talk key is up (other modifiers only).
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

// Ctrl+V: Control down, the "v" key clicked, Control up. The first error among the click and
// the release is the failure; the simulator is dropped before this returns, releasing
// whatever it still holds.
[[nodiscard]] Status press_paste_keys(Keyboard& keyboard);

// The turns taken for pastes (by number), and whether the program is ending.
struct PasteTurns {
    std::multiset<std::uint64_t> taken;
    bool pasting = false;
    bool stopped = false;
};

// A paste's turn: it pastes once no turn with a smaller number is taken and no other paste
// runs. Dropping it gives the turn up. An empty turn goes after every turn taken when it
// pastes.
class PasteTurn {
public:
    PasteTurn() = default;
    PasteTurn(PasteTurn&& other) noexcept;
    PasteTurn& operator=(PasteTurn&& other) noexcept;
    PasteTurn(const PasteTurn&) = delete;
    PasteTurn& operator=(const PasteTurn&) = delete;
    ~PasteTurn();

    [[nodiscard]] explicit operator bool() const { return m_turns != nullptr; }

private:
    friend class Paster;
    PasteTurn(std::shared_ptr<Guarded<PasteTurns>> turns, std::uint64_t number);
    void give_up();

    // Shared, so that a turn may outlive the paster it was taken from.
    std::shared_ptr<Guarded<PasteTurns>> m_turns;
    std::uint64_t m_number = 0;
};

// The program's paste: one per process, made by start-up, which runs its restore at quit.
class Paster {
public:
    explicit Paster(PasteServices services, PasteConfig config = {});

    // A turn for pasting, numbered by the round it is for. Taking it as the round closes
    // keeps the rounds' pastes in their order whenever their texts arrive.
    [[nodiscard]] PasteTurn take_turn(std::uint64_t round_id);

    // Pastes `text` into the focused window once `turn` comes (one paste at a time).
    // `hide_hud` runs once the pause after that is over. While `talk_key_in_use` holds (a
    // round records, or the talk key is still down) the paste waits for the modifier keys
    // without a limit. An empty text (after dropping control characters) counts as written
    // and touches nothing. Blocks its thread for its turn, the pauses and the modifier wait;
    // gives the turn up when it returns.
    [[nodiscard]] Result<void, PasteFailure> inject_text(const std::function<void()>& hide_hud, CommitIme commit_ime,
                                                         std::string_view text, PasteTurn turn = {},
                                                         const std::function<bool()>& talk_key_in_use = {});

    // At quit: a paste waiting for its turn, a pause or the keys gives up, one between its
    // clipboard write and its keys presses nothing and puts the clipboard back, and none
    // starts any more. Waits at most `limit` for a paste under way to end; false when one
    // still runs.
    [[nodiscard]] bool stop(std::chrono::milliseconds limit);

    // The history's copy: the text on the clipboard, marked private; the saved clipboard
    // content is forgotten under the same lock. Fails with the clipboard's text.
    [[nodiscard]] Status copy_text(std::string_view text) { return m_keeper.copy_text(text); }

    // At quit, once the pastes have stopped: puts the user's clipboard back now and ends the
    // pending clean-ups.
    void restore_pending_clipboard_now() { m_keeper.restore_pending_clipboard_now(); }

    [[nodiscard]] ClipboardKeeper& keeper() { return m_keeper; }

private:
    enum class KeyWait { None, Waited };

    // Returns once no modifier key is down, telling whether it had to wait; fails when the
    // keyboard cannot tell, the program is ending, or a key is still down
    // `modifier_wait_limit` after `talk_key_in_use` last held.
    [[nodiscard]] Result<KeyWait> wait_for_modifiers_up(const std::function<bool()>& talk_key_in_use);
    // Sleeps `pause`, cut short by the program's end; true when the program is ending.
    [[nodiscard]] bool ending_during(std::chrono::milliseconds pause);

    PasteServices m_services;
    PasteConfig m_config;
    ClipboardKeeper m_keeper;
    std::shared_ptr<Guarded<PasteTurns>> m_turns = std::make_shared<Guarded<PasteTurns>>();
};

}  // namespace qf
