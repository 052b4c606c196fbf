/*
 * Builds the tray menu, keeps its rows in step with language, sign-in state and quota, and turns
 * menu clicks into actions. After build_tray_menu has stored the handles, the updating functions
 * take a copy of them, let go of the lock and change the rows in a task given to run_on_main;
 * before that they return without doing anything. A click comes back as an item id: a language
 * slot is looked up in TRAY_SLOT_CODES to find its tag, and a refused language change ends in
 * retitle_tray_menu. A retitle in turn refits the account rows and asks for a new quota.
 */
#include "surface/tray.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>

#include "account/account_effects.hpp"
#include "account/quota_notice.hpp"
#include "account/session_store.hpp"
#include "account/sign_out.hpp"
#include "base/build_config.hpp"
#include "base/task_runtime.hpp"
#include "platform/main_loop.hpp"
#include "platform/tray.hpp"
#include "round/round_state.hpp"
#include "state/app.hpp"
#include "state/hotkey_route.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"
#include "state/settings.hpp"
#include "state/windows.hpp"
#include "surface/app_context.hpp"
#include "surface/tray_quota.hpp"

namespace qf {

Guarded<std::optional<TrayHandles>> TRAY_HANDLES;
Guarded<std::vector<std::string>> TRAY_SLOT_CODES;

namespace {

// How long a refused output-language choice stays on the HUD.
constexpr std::chrono::milliseconds LANGUAGE_FAILURE_HOLD{3000};

std::vector<std::string> codes_of(const std::vector<LanguageEntry>& entries) {
    std::vector<std::string> codes;
    codes.reserve(entries.size());
    for (const auto& entry : entries) codes.push_back(entry.code);
    return codes;
}

// With a poisoned lock the new codes are dropped; on_tray_menu_event checks for the same poison,
// so a slot click then does nothing instead of choosing an outdated language.
void store_slot_codes(std::vector<std::string> codes) {
    auto held = TRAY_SLOT_CODES.lock();
    if (!held.poisoned()) *held = std::move(codes);
}

// The row with this id among the menu's current items.
std::optional<std::size_t> position_of(const std::vector<std::shared_ptr<MenuItem>>& items, std::string_view id) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i]->id() == id) return i;
    }
    return std::nullopt;
}

// The account rows' changes, on the main thread. False when any of them failed.
bool fit_account_rows(const TrayHandles& handles, bool signed_in) {
    // One failed step only clears this flag; the later steps still run, so the menu gets as close
    // to the wanted state as it can.
    bool complete = true;
    auto note = [&complete](const Status& done) {
        if (!done) complete = false;
    };
    note(handles.signin->set_text(t(signed_in ? "tray.switch_account" : "tray.signin")));
    // Whether the sign-out row is in the menu is read from the menu itself, not from a flag.
    // Repeated calls with the same state therefore neither insert the row twice nor remove it
    // twice.
    const auto items = handles.menu->items();
    const auto signout = position_of(items, "signout");
    if (!signed_in) {
        if (signout) note(handles.menu->remove(*items[*signout]));
        note(handles.quota->set_text(t("account.signed_out")));
    } else if (!signout) {
        const auto signin = position_of(items, "signin");
        if (signin) {
            // The handle keeps the removed row alive, so the same item goes back in. With "signin"
            // at index 6, it is inserted at 7 and "quit" moves from 7 to 8.
            note(handles.menu->insert(handles.signout, *signin + 1));
        } else {
            // Without a sign-in row there is no place to insert after, which counts as a failed
            // update.
            complete = false;
        }
    }
    return complete;
}

// A choice of output language from the tray or the picker.
void change_output_language(App& app, std::string_view tag) {
    auto chosen = set_output_language(tag, output_language_effects(app.windows, [&app] { retitle_tray_menu(app); }));
    if (chosen) return;
    // The check marks go back to the stored choice.
    retitle_tray_menu(app);
    // A tag that is not offered says so; only a failed write is "Could not save.".
    const std::string message = output_language_failure_text(chosen.error());
    const std::string cause = chosen.error().kind == OutputLanguageError::Kind::NotSaved
                                  ? chosen.error().cause
                                  : "language unavailable: " + std::string(tag);
    // fail_round leaves the HUD as it is: show it so the message is seen.
    hud_show(app);
    fail_round(app, message, cause, LANGUAGE_FAILURE_HOLD);
}

// The keyring may ask the user to unlock it before the session goes: the sign-out runs off
// the loop, and the menu answers at once. The menu has no room for why a sign-out was
// refused: the HUD shows it, as it shows a refused language. (The sign-out has logged it,
// and shown it already when it ended a round; showing it once more changes nothing.)
void sign_out_from_tray(App& app) {
    // The task holds its own copy of app, because it may run after the menu handler has returned.
    auto started = app.runtime.spawn_queued([app]() mutable {
        auto signed_out = sign_out_session(app);
        if (signed_out) return;
        hud_show(app);
        app.account_effects.show_failed(signed_out.error());
    });
    if (!started) log_line("sign-out not started: " + started.error());
}

void quit(App& app) {
    if (app.main_loop.running()) {
        app.main_loop.request_exit(0);
        return;
    }
    // No loop to take the request: let go of the icon and end here.
    app.tray.remove_tray_icon(TRAY_ICON_ID);
    // std::_Exit runs no destructors or atexit handlers, so the icon has to be removed before this
    // call.
    std::_Exit(0);
}

}  // namespace

std::optional<TrayHandles> tray_handles() {
    auto held = TRAY_HANDLES.lock();
    if (held.poisoned()) return std::nullopt;
    // The copy shares ownership of the rows, so they stay alive for the caller after the lock is
    // released.
    return *held;
}

std::string settings_hotkey() { return load_settings().hotkey; }

std::string tray_hint_text() {
    const char* key = hotkey_route() == HotkeyRoute::Manual ? "tray.press_to_start" : "tray.hold_to_talk";
    return t_with(key, "hotkey", settings_hotkey());
}

std::vector<LanguageEntry> output_language_entries() {
    const Settings settings = load_settings();
    const std::string locale = current_ui_locale();
    // "source" comes first, so it is slot 0 and the language rows follow from slot 1.
    std::vector<LanguageEntry> entries{{"source", t("dictation.source"), settings.target_language == "source"}};
    for (auto& row : language_menu_labels(locale, settings.recent_languages, settings.target_language)) {
        entries.push_back(std::move(row));
    }
    return entries;
}

Status build_tray_menu(App& app) {
    TrayService& tray = app.tray;
    TrayHandles handles;
    handles.hint = TRY(tray.create_item({"hint", tray_hint_text(), false}));

    const auto entries = output_language_entries();
    for (std::size_t n = 0; n < entries.size(); ++n) {
        // The id holds the row's position, not its language: "lang-slot:0" is the first row. A
        // retitle can thus give a row another language without changing its id.
        handles.slot_items.push_back(TRY(tray.create_check_item(
            {std::string(LANGUAGE_SLOT_PREFIX) + std::to_string(n), entries[n].label, true, entries[n].checked})));
    }
    handles.output_language = TRY(tray.create_submenu({"", t("tray.output_language"), true}, handles.slot_items));

    handles.quota = TRY(tray.create_item({"quota", t("tray.quota_loading"), false}));
    handles.settings = TRY(tray.create_item({"settings", t("tray.settings"), true}));
    handles.signin = TRY(tray.create_item({"signin", t("tray.signin"), true}));
    // Sign-out starts out in the menu whatever the session; setup_app calls fit_tray_account_rows
    // after the build, which takes it out when nobody is signed in.
    handles.signout = TRY(tray.create_item({"signout", t("tray.signout"), true}));
    handles.quit = TRY(tray.create_item({"quit", t("tray.quit"), true}));

    auto first_separator = TRY(tray.create_separator());
    auto second_separator = TRY(tray.create_separator());
    handles.menu = TRY(tray.create_menu({handles.hint, first_separator, handles.output_language, handles.quota,
                                         second_separator, handles.settings, handles.signin, handles.signout,
                                         handles.quit}));

    // Codes and handles are stored before the event handler is installed, so the first click
    // already finds them.
    store_slot_codes(codes_of(entries));
    {
        auto held = TRAY_HANDLES.lock();
        if (!held.poisoned()) *held = handles;
    }

    auto rgba = window_icon_rgba_256();
    RgbaImage icon{256, 256, std::vector<std::uint8_t>(rgba.begin(), rgba.end())};
    // The handler keeps a reference, so app must outlive the menu events.
    tray.set_menu_event_handler([&app](const std::string& id) { on_tray_menu_event(app, id); });
    return tray.create_tray_icon({TRAY_ICON_ID, build::PRODUCT_NAME, std::move(icon), handles.menu, true});
}

void refresh_tray_account_rows(App& app) {
    if (!tray_handles()) return;
    // Read here, not on the main thread: the credential store may take a while.
    fit_tray_account_rows(app, load_valid_session(app.credentials) ? SignedIn::Yes : SignedIn::No);
}

void fit_tray_account_rows(App& app, SignedIn state) {
    auto handles = tray_handles();
    if (!handles) return;
    const bool signed_in = state == SignedIn::Yes;
    bool complete = false;
    // Retiring and rewriting share one main-thread task. A quota write that checks its generation
    // lands either before it and is overwritten, or after it and is refused.
    auto ran = app.main_loop.run_on_main([&] {
        // A quota refresh still running for the account that left must not write its row.
        if (!signed_in) retire_tray_quota_refreshes();
        complete = fit_account_rows(*handles, signed_in);
    });
    if (!ran || !complete) log_line("tray account rows not updated");
}

void retitle_tray_menu(App& app) {
    auto handles = tray_handles();
    if (!handles) return;
    const auto entries = output_language_entries();
    // The loop below indexes slot_items by entry, so the counts must match: five entries for four
    // rows would read past the end.
    if (entries.size() != handles->slot_items.size()) {
        log_line("tray menu not retitled: " + std::to_string(entries.size()) + " languages for " +
                 std::to_string(handles->slot_items.size()) + " rows");
        return;
    }
    bool complete = false;
    auto ran = app.main_loop.run_on_main([&] {
        complete = true;
        auto note = [&complete](const Status& done) {
            if (!done) complete = false;
        };
        note(handles->hint->set_text(tray_hint_text()));
        note(handles->output_language->set_text(t("tray.output_language")));
        note(handles->quota->set_text(t("tray.quota_loading")));
        note(handles->settings->set_text(t("tray.settings")));
        // This works even while the row is out of the menu, so it returns with the right text. The
        // sign-in row is left out here because its text depends on the session; the account
        // refresh below sets it.
        note(handles->signout->set_text(t("tray.signout")));
        note(handles->quit->set_text(t("tray.quit")));
        // Codes change in the same main-thread task as the labels. Clicks are handled on that
        // thread too, so none can pair a new label with an old code.
        store_slot_codes(codes_of(entries));
        for (std::size_t n = 0; n < entries.size(); ++n) {
            note(handles->slot_items[n]->set_text(entries[n].label));
            note(handles->slot_items[n]->set_checked(entries[n].checked));
        }
    });
    if (!ran || !complete) log_line("tray menu retitle incomplete");
    app.account_effects.refresh_tray_account_rows();
    notify_quota_changed(app);
}

void set_tray_quota_text(App& app, std::string_view text) {
    set_tray_quota_text_if(app, text, {});
}

void set_tray_quota_text_if(App& app, std::string_view text, const std::function<bool()>& still_wanted) {
    auto handles = tray_handles();
    if (!handles) return;
    (void)app.main_loop.run_on_main([&] {
        // A refresh can claim its turn and then wait for the main thread. If refresh 3 has claimed
        // and a sign-out raises the mark to 4 meanwhile, the check fails and the row keeps its
        // text.
        if (still_wanted && !still_wanted()) return;
        (void)handles->quota->set_text(text);
    });
}

// "+7" and "007" both give 7; "+", "-1" and "1 " give nothing.
std::optional<std::uint64_t> parse_slot_position(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 gives
        // exactly the 64-bit maximum and passes; a 6 is refused.
        if (value > (MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

void on_tray_menu_event(App& app, const std::string& id) {
    const std::string_view chosen = id;
    if (chosen == "quit") {
        quit(app);
    } else if (chosen == "signin") {
        show_signin_window(app);
    } else if (chosen == "signout") {
        sign_out_from_tray(app);
    } else if (chosen == "settings") {
        show_settings_window(app, std::nullopt);
    } else if (chosen.starts_with(LANGUAGE_SLOT_PREFIX)) {
        const auto position = parse_slot_position(chosen.substr(LANGUAGE_SLOT_PREFIX.size()));
        if (!position) return;
        // The tag is copied out so the lock is free before the change: a retitle takes the same
        // lock to store new codes.
        std::string tag;
        {
            auto codes = TRAY_SLOT_CODES.lock();
            // The comparison is made in 64 bits, so a huge position is rejected before the cast to
            // size_t could shorten it.
            if (codes.poisoned() || *position >= codes->size()) return;
            tag = (*codes)[static_cast<std::size_t>(*position)];
        }
        change_output_language(app, tag);
    } else if (chosen.starts_with(LANGUAGE_ITEM_PREFIX)) {
        // The tag is passed on as written, "lang:de" giving "de"; one that is refused reaches the
        // HUD. Slot ids never match this prefix, having "-" where it has ":".
        change_output_language(app, chosen.substr(LANGUAGE_ITEM_PREFIX.size()));
    }
}

void forget_tray_for_test() {
    TRAY_HANDLES.set(std::nullopt);
    // Resetting the value is not enough: while the poison mark stands, tray_handles returns none
    // even after a new build.
    TRAY_HANDLES.clear_poison_for_test();
    TRAY_SLOT_CODES.set({});
    TRAY_SLOT_CODES.clear_poison_for_test();
    reset_tray_quota_for_test();
}

}  // namespace qf
