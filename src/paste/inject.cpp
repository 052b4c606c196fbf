#include "paste/inject.hpp"

#include <limits>
#include <thread>
#include <utility>

#include "base/scope_exit.hpp"
#include "paste/paste_text.hpp"
#include "state/i18n.hpp"

namespace qf {

namespace {

constexpr std::string_view WRITE_FAILED = "error.write_failed";
constexpr std::string_view ENDING = "the program is ending";

PasteFailure write_failed(std::string cause) { return {std::string(WRITE_FAILED), std::move(cause)}; }

PasteFailure refused_target() { return {"error.cannot_write_here", t("error.elevated_window")}; }

}  // namespace

TargetVerdict check_paste_target(ForegroundWindow& foreground) {
    const auto window = foreground.foreground_window();
    if (!window) return TargetVerdict::Allowed;
    const ProcessId process = foreground.window_process_id(*window);
    if (process == 0) return TargetVerdict::Allowed;
    const auto own = foreground.current_process()->integrity_level();
    if (!own) return TargetVerdict::Allowed;
    auto target_process = foreground.open_process(process);
    if (!target_process) return TargetVerdict::Refused;
    const auto target = (*target_process)->integrity_level();
    target_process->reset();  // closes the handle
    if (!target || *target > *own) return TargetVerdict::Refused;
    return TargetVerdict::Allowed;
}

void commit_composition(ForegroundWindow& foreground, InputMethod& input_method) {
    const auto window = foreground.foreground_window();
    if (!window) return;
    if (input_method.composition_length(*window) > 0) input_method.complete_composition(*window);
}

Status press_paste_keys(Keyboard& keyboard) {
    auto simulator = TRY(keyboard.simulator());
    KeySimulator& keys = *simulator;
    TRY(keys.press_control());
    auto clicked = keys.click_character(U'v');
    auto released = keys.release_control();
    if (!clicked) return clicked;
    return released;
}

PasteTurn::PasteTurn(std::shared_ptr<Guarded<PasteTurns>> turns, std::uint64_t number)
    : m_turns(std::move(turns)), m_number(number) {
    auto held = m_turns->lock();
    held->taken.insert(m_number);
}

PasteTurn::PasteTurn(PasteTurn&& other) noexcept
    : m_turns(std::exchange(other.m_turns, nullptr)), m_number(other.m_number) {}

PasteTurn& PasteTurn::operator=(PasteTurn&& other) noexcept {
    if (this != &other) {
        give_up();
        m_turns = std::exchange(other.m_turns, nullptr);
        m_number = other.m_number;
    }
    return *this;
}

PasteTurn::~PasteTurn() { give_up(); }

void PasteTurn::give_up() {
    if (!m_turns) return;
    {
        auto held = m_turns->lock();
        if (auto it = held->taken.find(m_number); it != held->taken.end()) held->taken.erase(it);
    }
    m_turns->notify_all();
    m_turns.reset();
}

Paster::Paster(PasteServices services, PasteConfig config)
    : m_services(services), m_config(config), m_keeper(services.clipboard, config.cleanup_delay) {}

PasteTurn Paster::take_turn(std::uint64_t round_id) { return PasteTurn(m_turns, round_id); }

bool Paster::stop(std::chrono::milliseconds limit) {
    auto turns = m_turns->lock();
    turns->stopped = true;
    m_turns->notify_all();
    return turns.wait_for(limit, [](const PasteTurns& t) { return !t.pasting; });
}

bool Paster::ending_during(std::chrono::milliseconds pause) {
    auto turns = m_turns->lock();
    return turns.wait_for(pause, [](const PasteTurns& t) { return t.stopped; });
}

Result<Paster::KeyWait> Paster::wait_for_modifiers_up(const std::function<bool()>& talk_key_in_use) {
    const auto limit = m_config.modifier_wait_limit;
    auto give_up = std::chrono::steady_clock::now() + limit;
    for (KeyWait waited = KeyWait::None;; waited = KeyWait::Waited) {
        auto down = TRY_PREFIXED("modifier keys: ", m_services.keyboard.modifiers_down());
        if (down.empty()) return waited;
        const auto now = std::chrono::steady_clock::now();
        if (talk_key_in_use && talk_key_in_use()) {
            give_up = now + limit;
        } else if (now >= give_up) {
            return fail("modifier keys still held after " + std::to_string(limit.count()) + " ms");
        }
        if (ending_during(m_config.modifier_poll_interval)) return fail(std::string(ENDING));
    }
}

Result<void, PasteFailure> Paster::inject_text(const std::function<void()>& hide_hud, CommitIme commit_ime,
                                               std::string_view text, PasteTurn turn,
                                               const std::function<bool()>& talk_key_in_use) {
    if (!turn) turn = take_turn(std::numeric_limits<std::uint64_t>::max());
    {
        auto turns = m_turns->lock();
        turns.wait([&](const PasteTurns& t) {
            return t.stopped || (!t.pasting && *t.taken.begin() == turn.m_number);
        });
        if (turns->stopped) return fail(write_failed(std::string(ENDING)));
        turns->pasting = true;
    }
    // The next paste may go once this one has ended, whichever way; the program's end waits
    // for that too.
    const ScopeExit end_of_paste([this, &turn] {
        {
            auto turns = m_turns->lock();
            turns->pasting = false;
        }
        turn.give_up();  // notifies
    });

    if (ending_during(m_config.before_paste)) return fail(write_failed(std::string(ENDING)));
    if (hide_hud) hide_hud();

    ForegroundWindow& foreground = m_services.foreground;
    if (check_paste_target(foreground) == TargetVerdict::Refused) return fail(refused_target());

    const std::string pasted = paste_safe_text(text);
    if (pasted.empty()) return {};

    auto waited = wait_for_modifiers_up(talk_key_in_use);
    if (!waited) return fail(write_failed(waited.error()));
    // While the keys were down the user may have moved to another window.
    if (*waited == KeyWait::Waited && check_paste_target(foreground) == TargetVerdict::Refused) {
        return fail(refused_target());
    }

    if (commit_ime == CommitIme::Yes) commit_composition(foreground, m_services.input_method);

    const std::optional<WindowRef> target = foreground.foreground_window();
    auto generation = m_keeper.save_and_write(pasted);
    if (!generation) return fail(write_failed(generation.error()));

    // Keys pressed once the program is ending would paste whatever its end puts back on the
    // clipboard: the user's own content.
    if (ending_during(m_config.write_to_keys)) {
        m_keeper.restore_clipboard();
        return fail(write_failed(std::string(ENDING)));
    }
    if (foreground.foreground_window() != target && check_paste_target(foreground) == TargetVerdict::Refused) {
        m_keeper.restore_clipboard();
        return fail(refused_target());
    }

    if (auto pressed = press_paste_keys(m_services.keyboard); !pressed) {
        m_keeper.restore_clipboard();
        return fail(write_failed(pressed.error()));
    }
    m_keeper.start_cleanup(*generation);
    return {};
}

}  // namespace qf
