/*
 * Carries out the settings page's changes against three places that must agree: settings.json, the
 * running program (UI locale, tray titles, history) and the system's startup state. Commands that
 * change the stored record load it afresh and replace only what they own, so windows holding older
 * copies do not undo each other's work. For start at login the system decides: change_startup
 * makes the change and reads it back, and set_autostart then stores what the system reports. The
 * language picker only shows a menu here and keeps it in LANGUAGE_PICKER_MENU.
 */
#include "commands/settings_commands.hpp"

#include <optional>

#include "base/thread.hpp"
#include "commands/command_messages.hpp"
#include "platform/system.hpp"
#include "platform/tray.hpp"
#include "state/history.hpp"
#include "state/i18n.hpp"
#include "state/languages.hpp"
#include "state/windows.hpp"
#include "surface/tray.hpp"

namespace qf {

// One slot for the whole program: opening another picker replaces the menu held here, under this
// lock.
Guarded<std::shared_ptr<Menu>> LANGUAGE_PICKER_MENU;

namespace {

// A failed change of the startup state: without a text, the user turned it off in the
// system's startup settings.
using StartupChange = Result<void, std::optional<std::string>>;

// Packaged installs go through the startup task, others through the registry's run value. Both
// paths then meet at the same read-back, so a call that reported success without taking effect
// still counts as a failure.
StartupChange change_startup(const AutostartServices& autostart, Autostart wanted) {
    if (autostart.install == InstallKind::Packaged) {
        // The system's answer is awaited on a thread of its own, never on the main thread.
        Result<void, StartupError> outcome = fail(StartupError{StartupError::Kind::Message, "startup task thread panicked"});
        // The thread writes to this function's locals by reference, so it must be joined before
        // any return that follows a successful start.
        auto thread = spawn_thread({}, [&] {
            outcome = set_startup_task_enabled(autostart.startup_tasks, wanted, autostart.config);
        });
        if (!thread) return fail(std::optional<std::string>("startup task thread not started: " + thread.error()));
        if (auto joined = thread->join(); !joined) return fail(std::optional<std::string>("startup task thread panicked"));
        if (!outcome) {
            // An empty optional is the signal for this one case; set_autostart picks a different
            // message when it finds no text.
            if (outcome.error().kind == StartupError::Kind::DisabledByUser) return fail(std::optional<std::string>());
            return fail(std::optional<std::string>(outcome.error().text));
        }
    } else if (auto set = set_run_value(autostart.registry, wanted, executable_path()); !set) {
        return fail(std::optional<std::string>(set.error()));
    }
    // Compares the state in effect with the one wanted, in both directions: turning off fails here
    // too if the system still reports on.
    if (read_startup_task_state(autostart) != (wanted == Autostart::On)) {
        return fail(std::optional<std::string>("the system did not accept the change"));
    }
    return {};
}

// Builds the rows, then the menu, then shows it; a TRY that fails returns its error before the
// slot is touched, so the previous picker stays held.
Status pop_up_language_picker(App& app) {
    const Settings settings = load_settings();
    std::vector<std::shared_ptr<MenuItem>> items;
    items.push_back(TRY(app.tray.create_check_item({std::string(LANGUAGE_ITEM_PREFIX) + "source",
                                                    t("dictation.source"), true,
                                                    settings.target_language == "source"})));
    // The labels follow the current UI locale, while the code after the prefix does not, so a
    // row's identifier stays the same in every interface language.
    for (const LanguageEntry& row :
         language_menu_labels(current_ui_locale(), settings.recent_languages, settings.target_language)) {
        items.push_back(TRY(app.tray.create_check_item(
            {std::string(LANGUAGE_ITEM_PREFIX) + row.code, row.label, true, row.checked})));
    }
    auto menu = TRY(app.tray.create_menu(std::move(items)));
    {
        // The menu is stored before it is shown, and the inner scope releases the lock before
        // popup, so the lock is not held while the menu is up.
        auto slot = LANGUAGE_PICKER_MENU.lock();
        if (slot.poisoned()) return fail("poisoned lock: another task failed inside");
        *slot = menu;  // the previous picker goes
    }
    return app.tray.popup(menu, SETTINGS_LABEL, std::nullopt);
}

}  // namespace

// Insertion order is the key order of the result, so moving a line here moves the key in the
// output.
OrderedJson settings_json(const Settings& settings) {
    OrderedJson object = OrderedJson::object();
    object["target_language"] = settings.target_language;
    object["recent_languages"] = settings.recent_languages;
    object["commit_ime"] = settings.commit_ime;
    object["history_retention"] = std::string(history_retention_str(settings.history_retention));
    object["retention_migrated"] = settings.retention_migrated;
    object["hotkey"] = settings.hotkey;
    object["autostart"] = settings.autostart;
    object["auto_update"] = settings.auto_update;
    object["ui_locale"] = settings.ui_locale;
    return object;
}

Settings get_settings() { return load_settings(); }

Result<void, std::string> save_settings(App& app, const Settings& incoming) {
    const Settings stored = load_settings();
    // Taken before the write, since afterwards the stored record already has the new locale.
    const bool locale_changed = incoming.ui_locale != stored.ui_locale;
    Settings record = incoming;
    // A page may hold a record read before another window changed these.
    record.hotkey = stored.hotkey;
    record.autostart = stored.autostart;
    record.target_language = stored.target_language;
    record.recent_languages = stored.recent_languages;
    record.retention_migrated = stored.retention_migrated;
    // The disk comes first: if the write fails, the command ends with the locale, the tray and the
    // history untouched.
    if (auto written = write_settings(record); !written) {
        return fail(error_to_message("settings.save_failed", written.error()));
    }
    if (locale_changed) {
        // The new locale must be in place before the tray is re-titled and the sign-in page is
        // told about it.
        set_ui_locale(record.ui_locale);
        retitle_tray_menu(app);
        // The sign-in page shows the core's texts in the new language from now on: it takes
        // its own in it too, and makes room for the new language's messages.
        if (app.windows.window_exists(SIGNIN_LABEL)) {
            (void)app.windows.dispatch_page_event(SIGNIN_LABEL, PageEvent::UiLanguageChanged);
        }
    }
    // Runs on every save, not only when the retention changed. By now the record is written and
    // the language switched, and both stay so if this step fails.
    if (auto applied = apply_history_retention(record.history_retention); !applied) {
        return fail(error_to_message("settings.save_failed", applied.error()));
    }
    return {};
}

Result<void, std::string> choose_output_language(App& app, std::string_view tag) {
    // The tray update is handed over as a callback along with the window effects;
    // set_output_language does the storing.
    auto chosen =
        set_output_language(tag, output_language_effects(app.windows, [&app] { retitle_tray_menu(app); }));
    if (!chosen) return fail(output_language_failure_text(chosen.error()));
    return {};
}

Result<void, std::string> open_language_picker(App& app) {
    // The picker is anchored to the settings window, so its absence is answered before any menu is
    // built.
    if (!app.windows.window_exists(SETTINGS_LABEL)) return fail(t("language.unavailable"));
    auto shown = pop_up_language_picker(app);
    // The menu service's texts are technical: they go to the log.
    if (!shown) return fail(error_to_message("language.unavailable", "language picker: " + shown.error()));
    return {};
}

// The system is changed first and settings.json second, so a refusal by the system leaves the
// stored record as it was.
Result<bool, std::string> set_autostart(const AutostartServices& autostart, bool on) {
    if (auto changed = change_startup(autostart, on ? Autostart::On : Autostart::Off); !changed) {
        const std::optional<std::string>& text = changed.error();
        return fail(startup_error_to_message(text ? "general.system_refused" : "general.autostart_off_in_settings", text));
    }
    const bool state = read_startup_task_state(autostart);
    // Loaded only now, after the system call that may have taken a while, so that the record
    // written back differs from the stored one in this field alone.
    Settings settings = load_settings();
    settings.autostart = state;
    if (auto written = write_settings(settings); !written) {
        return fail(error_to_message("settings.save_failed", written.error()));
    }
    return state;
}

// Asks the system rather than settings.json, so a change the user made outside the program shows
// up.
bool autostart_state(const AutostartServices& autostart) { return read_startup_task_state(autostart); }

}  // namespace qf
