#include "paste/inject.hpp"

#include <thread>

#include "paste/paste_text.hpp"
#include "state/i18n.hpp"

namespace qf {

namespace {

constexpr std::string_view WRITE_FAILED = "error.write_failed";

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
    if (!target || *target > *own) return TargetVerdict::Refused;
    return TargetVerdict::Allowed;
}

void commit_composition(ForegroundWindow& foreground, InputMethod& input_method) {
    const auto window = foreground.foreground_window();
    if (!window) return;
    if (input_method.composition_length(*window) > 0) input_method.complete_composition(*window);
}

Status wait_for_modifiers_up(Keyboard& keyboard, std::chrono::milliseconds poll, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto down = TRY_PREFIXED("modifier keys: ", keyboard.modifiers_down());
        if (down.empty()) return {};
        if (std::chrono::steady_clock::now() >= give_up) {
            return fail("modifier keys still held after " + std::to_string(limit.count()) + " ms");
        }
        std::this_thread::sleep_for(poll);
    }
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

Paster::Paster(PasteServices services, PasteConfig config)
    : m_services(services), m_config(config), m_keeper(services.clipboard, config.cleanup_delay) {}

Result<void, PasteFailure> Paster::inject_text(const std::function<void()>& hide_hud, CommitIme commit_ime,
                                               std::string_view text) {
    std::this_thread::sleep_for(m_config.before_paste);
    if (hide_hud) hide_hud();

    if (check_paste_target(m_services.foreground) == TargetVerdict::Refused) {
        return fail(PasteFailure{"error.cannot_write_here", t("error.elevated_window")});
    }

    const std::string pasted = paste_safe_text(text);
    if (pasted.empty()) return {};

    if (auto up = wait_for_modifiers_up(m_services.keyboard, m_config.modifier_poll_interval,
                                        m_config.modifier_wait_limit);
        !up) {
        return fail(write_failed(up.error()));
    }

    if (commit_ime == CommitIme::Yes) commit_composition(m_services.foreground, m_services.input_method);

    auto generation = m_keeper.save_and_write(pasted);
    if (!generation) return fail(write_failed(generation.error()));

    std::this_thread::sleep_for(m_config.write_to_keys);

    if (auto pressed = press_paste_keys(m_services.keyboard); !pressed) {
        m_keeper.restore_clipboard();
        return fail(write_failed(pressed.error()));
    }
    m_keeper.start_cleanup(*generation);
    return {};
}

}  // namespace qf
