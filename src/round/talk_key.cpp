#include "round/talk_key.hpp"

#include <algorithm>

#include "round/round_state.hpp"
#include "state/windows.hpp"

namespace qf {

std::optional<Hotkey> parse_hotkey(std::string_view text) {
    auto parsed = parse_hotkey_text(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

Hotkey hotkey_from_settings() { return parse_hotkey(load_settings().hotkey).value_or(DEFAULT_HOTKEY); }

Guarded<Hotkey>& current_hotkey() {
    static Guarded<Hotkey> cell(hotkey_from_settings());
    return cell;
}

void on_global_shortcut(App& app, const Hotkey& hotkey, HotkeyState state, const RoundConfig& config) {
    bool talk_key = false;
    {
        auto current = current_hotkey().lock();
        talk_key = !current.poisoned() && *current == hotkey;
    }
    {
        // Whatever the press or release then does, a paste waits while the key is down. Any
        // release counts, so a key changed while held is not taken as held for ever.
        auto round = app.round_state.lock();
        if (!round.poisoned() && (talk_key || state == HotkeyState::Released)) {
            round->talk_key_down = talk_key && state == HotkeyState::Pressed;
        }
    }
    if (!talk_key) return;
    if (state == HotkeyState::Released) {
        on_hotkey_released(app, config);
    } else {
        on_hotkey_pressed(app, PressSource::TalkKey, config);
    }
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&,
                        const RoundConfig& config) {
    if (std::find(args.begin(), args.end(), "toggle") == args.end()) {
        show_settings_window(app, std::nullopt);
        return;
    }
    bool live = false;
    {
        auto state = app.round_state.lock();
        // A poisoned lock makes it a start attempt, which gives up at the same lock.
        live = !state.poisoned() && state->capture.has_value();
    }
    if (live) {
        on_hotkey_released(app, config);
    } else {
        on_hotkey_pressed(app, PressSource::Toggle, config);
    }
}

Status persist_hotkey(const Settings& settings, std::string_view text, HotkeyField field) {
    Settings copy = settings;
    if (field == HotkeyField::Replace) copy.hotkey = std::string(text);
    return write_settings(copy);
}

std::string join_error_texts(std::string_view first, const std::optional<std::string>& second) {
    std::string joined(first);
    if (second) {
        joined += "; ";
        joined += *second;
    }
    return joined;
}

bool hotkey_already_registered(std::string_view error_text) {
    return error_text.find(HOTKEY_TAKEN_MARKER) != std::string_view::npos;
}

}  // namespace qf
