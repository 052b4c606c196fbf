#include "surface/setup.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "account/account_effects.hpp"
#include "account/api.hpp"
#include "account/quota_notice.hpp"
#include "account/session_store.hpp"
#include "base/build_config.hpp"
#include "base/guarded.hpp"
#include "platform/hotkey.hpp"
#include "round/round_state.hpp"
#include "state/history_owner.hpp"
#include "state/hotkey_route.hpp"
#include "state/hotkey_rules.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"
#include "state/package.hpp"
#include "state/settings.hpp"
#include "state/windows.hpp"
#include "round/talk_key.hpp"
#include "surface/tray.hpp"

namespace qf {

namespace {

std::string package_line(const PackageIdentity& identity) {
    if (const auto* packaged = std::get_if<Packaged>(&identity)) return "package: " + packaged->full_name;
    if (const auto* unreadable = std::get_if<PackageUnreadable>(&identity)) {
        return "package: unreadable (" + std::to_string(unreadable->code) + "), treated as none";
    }
    return "package: none";
}

// Makes the HUD window when there is none: placed, made one that never takes the focus,
// shown once and made to let the mouse through, then hidden. Only the creation can fail;
// the other steps' failures are dropped and the steps after them still run.
Status create_hud_window(App& app) {
    WindowHost& windows = app.windows;
    if (windows.window_exists(HUD_LABEL)) return {};
    TRY(windows.create_window(hud_window_options()));
    hud_place(app, HUD_LABEL);
    (void)windows.set_non_activating(HUD_LABEL);
    (void)windows.show(HUD_LABEL);
    (void)windows.set_ignore_cursor_events(HUD_LABEL, true);
    (void)windows.hide(HUD_LABEL);
    return {};
}

// The threads started for the rest of the process: the program's end stops them and waits
// for them before the services they reach go.
Guarded<std::vector<std::jthread>> PROCESS_THREADS;

Status start_process_thread(const SetupConfig& config, std::function<void(std::stop_token)> body) {
    if (config.start_thread) return config.start_thread(std::move(body));
    try {
        auto threads = PROCESS_THREADS.lock();
        threads->emplace_back(std::move(body));
    } catch (const std::system_error& error) {
        return fail(error.what());
    }
    return {};
}

void log_expired_session(const std::optional<Session>& session) {
    if (!session || session->session_token.empty()) return;
    if (session_unexpired(session->session_token, session->expires_at)) return;
    log_line("stored session expired at " + std::to_string(session->expires_at) + "; sign-in required");
}

}  // namespace

WindowOptions hud_window_options() {
    WindowOptions options;
    options.label = std::string(HUD_LABEL);
    options.page = "index.html";
    options.title = build::PRODUCT_NAME;
    options.inner_size = HUD_SIZE;
    options.resizable = false;
    options.visible = false;
    options.transparent = true;
    options.decorations = false;
    options.always_on_top = true;
    options.focused = false;
    options.skip_taskbar = true;
    options.shadow = false;
    // Never an empty card or a phase that has passed: the page reads and draws the phase
    // before each show.
    options.show_when_drawn = true;
    return options;
}

void register_talk_key_at_start(App& app, std::chrono::milliseconds hold) {
    // The key is copied out at once; a poisoned lock gives the built-in key.
    Hotkey key = DEFAULT_HOTKEY;
    {
        auto current = current_hotkey().lock();
        if (!current.poisoned()) key = *current;
    }
    if (is_protected_hotkey(key)) {
        log_line(t("hotkey.protected"));
        return;
    }
    auto registered = app.hotkeys.register_hotkey(key);
    if (registered) return;
    const std::string& error = registered.error();
    log_line("hotkey registration failed: " + error);
    // The key that was tried: a stored text that does not parse is not what was registered.
    const std::string message = t_with(
        hotkey_already_registered(error) ? "hotkey.taken_at_start" : "hotkey.unusable_at_start", "key",
        format_hotkey(key));
    {
        auto failure = HOTKEY_FAILURE_TEXT.lock();
        if (!failure.poisoned()) *failure = message;
    }
    hud_show(app);
    fail_round(app, message, error, hold);
    show_settings_window(app, SettingsSection::Hotkey);
}

Status setup_app(App& app, const SetupConfig& config) {
    log_line(std::string("version ") + build::VERSION + " build " + build::BUILD_ID + " api " + app.api.base_url());
    log_line("hotkey route: " + std::string(hotkey_route_json(hotkey_route())));
    log_line(package_line(current_package_full_name()));

    TRY(create_hud_window(app));
    TRY(build_tray_menu(app));
    // The stored session, read once for every step that asks for it: a keyring that does not
    // answer holds up the start for one short wait, not one per step.
    const std::optional<Session> stored = load_session(app.credentials);
    std::optional<Session> valid;
    if (stored && session_unexpired(stored->session_token, stored->expires_at)) valid = stored;
    app.account_effects.fit_tray_account_rows(valid ? SignedIn::Yes : SignedIn::No);

    // The talk key reaches the program on the native route, the only one here.
    if (hotkey_route() == HotkeyRoute::Native) register_talk_key_at_start(app, config.hotkey_failure_hold);

    // Stores the load-time migration and the current set of keys; no file stays no file.
    if (auto resaved = resave_settings(); !resaved) log_line("settings migration not saved: " + resaved.error());
    if (auto enforced = enforce_history_retention(); !enforced) {
        log_line("history retention not enforced: " + enforced.error());
    }
    TRY(start_process_thread(config, [retention = config.retention](std::stop_token stop) {
        history_retention_thread(retention, std::move(stop));
    }));

    if (valid) adopt_history_owner(valid->user_id);
    log_expired_session(stored);
    TRY(start_process_thread(config, [app, renewal = config.renewal](std::stop_token stop) mutable {
        session_renewal_thread(app, renewal, std::move(stop));
    }));

    if (valid) {
        notify_quota_changed(app, valid);
        app.account_effects.start_mic_probe();
    } else {
        show_signin_window(app);
    }
    return {};
}

void stop_process_threads() {
    std::vector<std::jthread> threads;
    {
        auto started = PROCESS_THREADS.lock();
        threads.swap(*started);
    }
    for (std::jthread& thread : threads) thread.request_stop();
    threads.clear();  // joins each
}

}  // namespace qf
