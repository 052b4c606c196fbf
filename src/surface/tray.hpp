#pragma once
// The tray icon and its one menu, and the program's one menu-event handler.
//
// The menu is built once by setup and never rebuilt; later changes re-text, re-check,
// insert or remove rows of it. Every change of a row runs on the main thread: a caller on
// another thread hands it over and waits for it.
//
// TRAY_HANDLES and TRAY_SLOT_CODES are each locked only to copy or replace their content;
// neither is held while rows change, nor together with another lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/session_store.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "state/languages.hpp"

namespace qf {

struct App;
class Menu;
class MenuItem;

inline constexpr const char* TRAY_ICON_ID = "quillfen";
// A row that makes its tag the output language: "lang:" and the tag (the settings
// window's language picker).
inline constexpr std::string_view LANGUAGE_ITEM_PREFIX = "lang:";
// The tray's output-language rows: "lang-slot:" and the row's 0-based position.
inline constexpr std::string_view LANGUAGE_SLOT_PREFIX = "lang-slot:";

// The live rows of the built menu; a copy shares the rows.
struct TrayHandles {
    std::vector<std::shared_ptr<MenuItem>> slot_items;  // the output-language rows, in order
    std::shared_ptr<Menu> menu;
    std::shared_ptr<MenuItem> hint;
    std::shared_ptr<MenuItem> output_language;  // the submenu
    std::shared_ptr<MenuItem> quota;
    std::shared_ptr<MenuItem> settings;
    std::shared_ptr<MenuItem> signin;
    std::shared_ptr<MenuItem> signout;
    std::shared_ptr<MenuItem> quit;
};

// Empty until the menu is built.
extern Guarded<std::optional<TrayHandles>> TRAY_HANDLES;
// The code of each output-language row: position n for "lang-slot:<n>".
extern Guarded<std::vector<std::string>> TRAY_SLOT_CODES;

// A copy of the stored handles; none before the build or when the lock is poisoned.
[[nodiscard]] std::optional<TrayHandles> tray_handles();

// The talk key as the settings store it ("hotkey", read fresh).
[[nodiscard]] std::string settings_hotkey();

// The hint row's text: how to talk with the stored talk key.
[[nodiscard]] std::string tray_hint_text();

// The rows of the output-language submenu: "source" ("dictation.source"), then the menu
// rows of the current UI locale for the settings' recent and target languages.
[[nodiscard]] std::vector<LanguageEntry> output_language_entries();

// Builds the menu (hint; output languages and quota; settings, sign in, sign out, quit)
// and the tray icon, with on_tray_menu_event as the handler of every menu event. Fails with
// the menu service's error, storing nothing. Runs on the main thread.
[[nodiscard]] Status build_tray_menu(App& app);

// Fits the account rows to the stored session: "Switch account" and a "Sign out" row right
// under it while a valid session is stored; "Sign in", no "Sign out" and "Not signed in"
// in the quota row otherwise. Quota refreshes started before it write nothing any more.
// Failures are logged once as "tray account rows not updated". No tray: nothing.
void refresh_tray_account_rows(App& app);
// As refresh_tray_account_rows, for the sign-in state the caller has just read.
void fit_tray_account_rows(App& app, SignedIn signed_in);

// Sets every row's text in the current UI locale and the output-language rows' labels,
// codes and check marks, then refreshes the account rows and the quota. A language list
// whose length differs from the built rows changes nothing (logged). No tray: nothing.
void retitle_tray_menu(App& app);

// Sets the quota row's text on the main thread and waits for it; nothing before the tray
// exists; a failure is ignored.
void set_tray_quota_text(App& app, std::string_view text);
// The same when `still_wanted` (empty: always), asked on the main thread right before the
// change, says so.
void set_tray_quota_text_if(App& app, std::string_view text, const std::function<bool()>& still_wanted);

// An optional "+" and one or more decimal digits, nothing else, within 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_slot_position(std::string_view text);

// The chosen item's id, matched byte for byte: "quit", "signin", "signout", "settings",
// "lang-slot:<n>" (the tray's row n) and "lang:<tag>" (the picker's rows). A refused
// language change puts the check marks back and shows why on the HUD for 3 s; a refused
// sign-out shows why on the HUD as well. Any other id is ignored. Runs on the main thread.
void on_tray_menu_event(App& app, const std::string& id);

// Test hook: back to no tray (handles, codes and the quota refresh generations).
void forget_tray_for_test();

}  // namespace qf
