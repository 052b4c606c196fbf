/*
 * Carries one paste from its place in line to the key presses. A PasteTurn holds a number in a
 * shared set, and inject_text waits until its number is the lowest and no other paste runs. It
 * then checks the target window, cleans the text, waits for the modifier keys, hands the text to
 * the clipboard keeper and presses Ctrl+V. Leaving by any path after the wait frees the line for
 * the next paste, and stop() wakes the waiting ones so that they fail.
 */
#include "paste/inject.hpp"

#include <limits>
#include <thread>
#include <utility>

#include "paste/paste_text.hpp"
#include "state/i18n.hpp"

namespace qf {

namespace {

constexpr std::string_view WRITE_FAILED = "error.write_failed";

// Clipboard, keyboard, modifier and program-end failures share this one message key; only the
// cause tells them apart.
PasteFailure write_failed(std::string cause) { return {std::string(WRITE_FAILED), std::move(cause)}; }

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
    // An equal level passes. Windows drops simulated input aimed at a process of a higher level,
    // so the keys would not arrive there.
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
    // The click's error is kept rather than returned at once, so that Control is released even
    // when the click fails.
    auto clicked = keys.click_character(U'v');
    auto released = keys.release_control();
    if (!clicked) return clicked;
    return released;
}

// The number counts from here on, before its text is ready: while 4 is held, 7 waits even if its
// text came first.
PasteTurn::PasteTurn(std::shared_ptr<Guarded<PasteLine>> line, std::uint64_t place)
    : m_line(std::move(line)), m_place(place) {
    auto held = m_line->lock();
    held->places.insert(m_place);
}

// The number stays in the set and only its owner changes; the emptied source then gives nothing
// up.
PasteTurn::PasteTurn(PasteTurn&& other) noexcept
    : m_line(std::exchange(other.m_line, nullptr)), m_place(other.m_place) {}

PasteTurn& PasteTurn::operator=(PasteTurn&& other) noexcept {
    // Without this test, a self-assignment would give up its own turn.
    if (this != &other) {
        give_up();
        m_line = std::exchange(other.m_line, nullptr);
        m_place = other.m_place;
    }
    return *this;
}

PasteTurn::~PasteTurn() { give_up(); }

void PasteTurn::give_up() {
    if (!m_line) return;
    {
        auto held = m_line->lock();
        // Erases by iterator, so one entry goes; erasing by value would also drop other turns with
        // the same number.
        if (auto it = held->places.find(m_place); it != held->places.end()) held->places.erase(it);
    }
    m_line->notify_all();
    // An empty pointer makes a second call harmless, as when the destructor runs after EndOfPaste.
    m_line.reset();
}

Paster::Paster(PasteServices services, PasteConfig config)
    : m_services(services), m_config(config), m_keeper(services.clipboard, config.cleanup_delay) {}

PasteTurn Paster::take_turn(std::uint64_t round_id) { return PasteTurn(m_line, round_id); }

void Paster::stop() {
    {
        auto line = m_line->lock();
        line->stopped = true;
    }
    m_line->notify_all();
}

bool Paster::stopped() { auto line = m_line->lock(); return line->stopped; }

Status Paster::wait_for_modifiers_up(const std::function<bool()>& keys_in_use) {
    const auto limit = m_config.modifier_wait_limit;
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto down = TRY_PREFIXED("modifier keys: ", m_services.keyboard.modifiers_down());
        if (down.empty()) return {};
        if (stopped()) return fail(std::string("the program is ending"));
        const auto now = std::chrono::steady_clock::now();
        if (keys_in_use && keys_in_use()) {
            // The limit starts anew while the keys are in use: with 2000 ms, keys last in use at 5
            // s may stay down until about 7 s.
            give_up = now + limit;
        } else if (now >= give_up) {
            return fail("modifier keys still held after " + std::to_string(limit.count()) + " ms");
        }
        std::this_thread::sleep_for(m_config.modifier_poll_interval);
    }
}

Result<void, PasteFailure> Paster::inject_text(const std::function<void()>& hide_hud, CommitIme commit_ime,
                                               std::string_view text, PasteTurn turn,
                                               const std::function<bool()>& keys_in_use) {
    // The largest number sorts behind the numbered rounds, even those that join while this one
    // waits.
    if (!turn) turn = take_turn(std::numeric_limits<std::uint64_t>::max());
    {
        auto line = m_line->lock();
        line.wait([&](const PasteLine& l) {
            // The set holds at least this turn, so begin() is valid.
            return l.stopped || (!l.pasting && *l.places.begin() == turn.m_place);
        });
        if (line->stopped) return fail(write_failed("the program is ending"));
        // Set in the same hold of the lock that saw it false, so two pastes cannot both go ahead.
        line->pasting = true;
    }
    // The next paste may go once this one has ended, whichever way.
    struct EndOfPaste {
        Guarded<PasteLine>& line;
        PasteTurn& turn;
        ~EndOfPaste() {
            {
                // This hold ends before give_up(), which locks the same line again.
                auto held = line.lock();
                held->pasting = false;
            }
            turn.give_up();  // notifies
        }
    } end_of_paste{*m_line, turn};

    std::this_thread::sleep_for(m_config.before_paste);
    if (hide_hud) hide_hud();

    if (check_paste_target(m_services.foreground) == TargetVerdict::Refused) {
        return fail(PasteFailure{"error.cannot_write_here", t("error.elevated_window")});
    }

    const std::string pasted = paste_safe_text(text);
    if (pasted.empty()) return {};

    // Comes before the clipboard write, so a failure here leaves the user's clipboard untouched.
    if (auto up = wait_for_modifiers_up(keys_in_use); !up) return fail(write_failed(up.error()));

    if (commit_ime == CommitIme::Yes) commit_composition(m_services.foreground, m_services.input_method);

    auto generation = m_keeper.save_and_write(pasted);
    if (!generation) return fail(write_failed(generation.error()));

    std::this_thread::sleep_for(m_config.write_to_keys);

    if (auto pressed = press_paste_keys(m_services.keyboard); !pressed) {
        // No clean-up has been started yet, so the user's content must be put back here.
        m_keeper.restore_clipboard();
        return fail(write_failed(pressed.error()));
    }
    m_keeper.start_cleanup(*generation);
    return {};
}

}  // namespace qf
