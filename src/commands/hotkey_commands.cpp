#include "commands/hotkey_commands.hpp"

#include <optional>

#include "commands/command_messages.hpp"
#include "platform/hotkey.hpp"
#include "platform/system.hpp"
#include "state/hotkey_route.hpp"
#include "state/hotkey_rules.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"
#include "state/settings.hpp"
#include "round/talk_key.hpp"
#include "surface/tray.hpp"

namespace qf {

namespace {

constexpr std::string_view POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";

std::optional<std::string> error_of(const Status& status) {
    if (status) return std::nullopt;
    return status.error();
}

// Registers `next`, stores `raw` and releases `old`; on a failure undoes what it did, in
// reverse order, and gives the failure joined with any failure of the undoing.
std::optional<std::string> move_talk_key(HotkeyService& hotkeys, const Settings& stored, std::string_view raw,
                                         const Hotkey& old, bool old_registered, const Hotkey& next) {
    if (auto registered = hotkeys.register_hotkey(next); !registered) return registered.error();
    if (auto persisted = persist_hotkey(stored, raw, HotkeyField::Replace); !persisted) {
        return join_error_texts(persisted.error(), error_of(hotkeys.unregister_hotkey(next)));
    }
    // A key that was not registered (taken at start, say) has nothing to release.
    if (old_registered && next != old) {
        if (auto released = hotkeys.unregister_hotkey(old); !released) {
            std::string error = join_error_texts(released.error(), error_of(persist_hotkey(stored, raw, HotkeyField::Keep)));
            return join_error_texts(error, error_of(hotkeys.unregister_hotkey(next)));
        }
    }
    return std::nullopt;
}

}  // namespace

std::string manual_toggle_command(std::string_view program) {
    std::string command = "'";
    for (char c : program) {
        if (c == '\'') {
            command += "'\\''";
        } else {
            command += c;
        }
    }
    command += "' toggle";
    return command;
}

Json hotkey_status_json(const HotkeyStatus& status) {
    Json out = Json::object();
    out["route"] = status.route;
    out["display"] = status.display;
    out["detail"] = status.detail;
    out["command"] = status.command;
    out["keyboard_help"] = false;
    return out;
}

Result<void, std::string> set_hotkey(App& app, std::string_view raw) {
    auto parsed = parse_hotkey(raw);
    if (!parsed) return fail(t_with("error.hotkey_unparsable", "raw", raw));
    const Hotkey next = *parsed;
    if (is_protected_hotkey(next)) return fail(t("hotkey.protected"));
    if (hotkey_route() != HotkeyRoute::Native) return fail(t("hotkey.system_hint"));

    std::optional<std::string> failure;
    {
        // Held while the key moves, so a talk-key event meanwhile waits and then meets the
        // key that is current by then.
        auto current = current_hotkey().lock();
        if (current.poisoned()) return fail(error_to_message("hotkey.failed", POISONED_LOCK_TEXT));
        const Settings stored = load_settings();
        const Hotkey old = *current;
        const bool old_registered = app.hotkeys.is_registered(old);
        if (next != old || !old_registered) {
            failure = move_talk_key(app.hotkeys, stored, raw, old, old_registered, next);
            if (!failure) *current = next;
        }
    }
    if (failure) {
        if (hotkey_already_registered(*failure)) {
            log_line("hotkey.taken: " + *failure);
            return fail(t_with("hotkey.taken", "key", raw));
        }
        return fail(error_to_message("hotkey.failed", *failure));
    }
    {
        auto message = HOTKEY_FAILURE_TEXT.lock();
        if (!message.poisoned()) message->reset();
    }
    retitle_tray_menu(app);
    return {};
}

HotkeyStatus hotkey_status(App& app) {
    HotkeyStatus status;
    const HotkeyRoute route = hotkey_route();
    status.route = std::string(hotkey_route_json(route));
    if (route != HotkeyRoute::Native) {
        // This program registers its key itself; the other routes are other desktops'.
        status.display = t("hotkey.system_managed");
        status.detail = t("hotkey.manual_banner");
        if (auto program = executable_path()) status.command = manual_toggle_command(program->string());
        return status;
    }
    // The key is copied out; the service and settings.json are asked without the lock.
    Hotkey key;
    {
        auto current = current_hotkey().lock();
        if (current.poisoned()) return status;
        key = *current;
    }
    if (app.hotkeys.is_registered(key)) {
        // The text as the user wrote it, unless it does not name the key in use (a stored
        // text that does not parse leaves the built-in key in place).
        std::string stored = load_settings().hotkey;
        status.display = parse_hotkey(stored) == std::optional<Hotkey>(key) ? std::move(stored) : format_hotkey(key);
        return status;
    }
    auto message = HOTKEY_FAILURE_TEXT.lock();
    status.detail = !message.poisoned() && message->has_value() ? **message : t("hotkey.not_bound");
    return status;
}

std::string configure_hotkey() { return t("hotkey.system_hint"); }

}  // namespace qf
