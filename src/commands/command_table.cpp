/*
 * Holds the commands as a table built while compiling and answers two questions about it: which
 * row a name belongs to, and whether a window may call that row. Rows are also grouped by name
 * length, so a lookup compares a name only with names as long as itself. A caller finds the row
 * first, then hands it to the window check. Row pointers stay valid for the program's whole run.
 */
#include "commands/command_table.hpp"

namespace qf {

namespace {

// Each window's value is one bit, so sets join with `|`: Hud 1, Signin 2 and Settings 4 make 7 for
// a command open to all three.
constexpr WindowSet bits(Window window) { return static_cast<WindowSet>(window); }

// Every page polls the round's state and starts from the texts of its language.
constexpr WindowSet EVERY_WINDOW = bits(Window::Hud) | bits(Window::Signin) | bits(Window::Settings);
constexpr WindowSet SIGNIN = bits(Window::Signin);
constexpr WindowSet SETTINGS = bits(Window::Settings);

constexpr Execution S = Execution::Sync;
constexpr Execution T = Execution::Task;
constexpr Execution B = Execution::Blocking;

// A row without a lane gets Lane::None. A new row needs COMMAND_COUNT raised with it and a name
// within the length bounds, or the build stops.
constexpr std::array<CommandRow, COMMAND_COUNT> TABLE = {{
    {"current_phase", CommandId::CurrentPhase, S, EVERY_WINDOW},
    {"auth_status", CommandId::AuthStatus, S, SETTINGS},
    {"account_email", CommandId::AccountEmail, S, SETTINGS},
    {"send_code", CommandId::SendCode, B, SIGNIN, Lane::CodeSignIn},
    {"sign_in", CommandId::SignIn, B, SIGNIN, Lane::CodeSignIn},
    {"sign_in_with_google", CommandId::SignInWithGoogle, B, SIGNIN, Lane::BrowserSignIn},
    {"sign_in_with_apple", CommandId::SignInWithApple, B, SIGNIN, Lane::BrowserSignIn},
    // No network: it only starts the browser again, at once.
    {"reopen_signin_browser", CommandId::ReopenSigninBrowser, T, SIGNIN},
    {"fit_signin_window", CommandId::FitSigninWindow, S, SIGNIN},
    {"show_signin", CommandId::ShowSignin, S, SETTINGS},
    // The delete may wait for the keyring's unlock prompt.
    {"sign_out", CommandId::SignOut, B, SETTINGS, Lane::SignOut},
    {"get_settings", CommandId::GetSettings, S, SETTINGS},
    {"language_catalog", CommandId::LanguageCatalog, S, SETTINGS},
    {"choose_output_language", CommandId::ChooseOutputLanguage, S, SETTINGS},
    {"open_language_picker", CommandId::OpenLanguagePicker, T, SETTINGS},
    {"save_settings", CommandId::SaveSettings, S, SETTINGS},
    {"set_hotkey", CommandId::SetHotkey, S, SETTINGS},
    {"hotkey_status", CommandId::HotkeyStatus, S, SETTINGS},
    {"configure_hotkey", CommandId::ConfigureHotkey, T, SETTINGS},
    {"set_autostart", CommandId::SetAutostart, S, SETTINGS},
    {"autostart_state", CommandId::AutostartState, S, SETTINGS},
    {"accessibility_state", CommandId::AccessibilityState, S, SETTINGS},
    {"open_accessibility_settings", CommandId::OpenAccessibilitySettings, S, SETTINGS},
    {"open_keyboard_help", CommandId::OpenKeyboardHelp, S, SETTINGS},
    {"quota", CommandId::Quota, B, SETTINGS, Lane::Quota},
    {"preview_promotion", CommandId::PreviewPromotion, B, SETTINGS, Lane::Promotion},
    {"redeem_promotion", CommandId::RedeemPromotion, B, SETTINGS, Lane::Promotion},
    {"get_history", CommandId::GetHistory, S, SETTINGS},
    {"clear_history", CommandId::ClearHistory, S, SETTINGS},
    {"delete_history_item", CommandId::DeleteHistoryItem, S, SETTINGS},
    {"copy_history_item", CommandId::CopyHistoryItem, S, SETTINGS},
    {"ui_bundle", CommandId::UiBundle, S, EVERY_WINDOW},
    {"route_info", CommandId::RouteInfo, S, SETTINGS},
    {"export_diagnostics", CommandId::ExportDiagnostics, S, SETTINGS},
    {"send_diagnostic_report", CommandId::SendDiagnosticReport, B, SETTINGS, Lane::Report},
    // No page opens its own window; it stays reachable from the settings page only.
    {"open_settings", CommandId::OpenSettings, S, SETTINGS},
}};

// The table's rows sorted by name length, then by bytes; each length's rows are one run.
struct ByLength {
    std::array<const CommandRow*, COMMAND_COUNT> rows{};
    // The first row of each length and one past its last.
    std::array<std::size_t, COMMAND_NAME_MAX_BYTES + 2> start{};
};

constexpr ByLength group_by_length() {
    ByLength grouped;
    std::size_t next = 0;
    for (std::size_t length = 0; length <= COMMAND_NAME_MAX_BYTES; ++length) {
        // Set even when no name has this length, which leaves an empty run: quota takes index 0
        // and no name has 6 bytes, so start[6] and start[7] are both 1.
        grouped.start[length] = next;
        for (const CommandRow& row : TABLE) {
            if (row.name.size() == length) grouped.rows[next++] = &row;
        }
    }
    // One entry past the longest length, so find_command can read start[length + 1] for a 27-byte
    // name too.
    grouped.start[COMMAND_NAME_MAX_BYTES + 1] = next;
    return grouped;
}

constexpr bool lanes_fit() {
    for (const CommandRow& row : TABLE) {
        if ((row.execution == Execution::Blocking) != (row.lane != Lane::None)) return false;
    }
    return true;
}
static_assert(lanes_fit(), "a lane for every blocking command, and for no other");

constexpr ByLength BY_LENGTH = group_by_length();
static_assert(BY_LENGTH.start[COMMAND_NAME_MAX_BYTES + 1] == COMMAND_COUNT, "every name within the bounds");
// A shorter name would never be found. A row left out of the table is caught here too, as its
// default name has length 0.
static_assert(BY_LENGTH.start[COMMAND_NAME_MIN_BYTES] == 0, "no name below the lower bound");

}  // namespace

const std::array<CommandRow, COMMAND_COUNT>& command_table() { return TABLE; }

const CommandRow* find_command(std::string_view name) {
    const std::size_t length = name.size();
    if (length < COMMAND_NAME_MIN_BYTES || length > COMMAND_NAME_MAX_BYTES) return nullptr;
    // ui_bundle has 9 bytes, so its run goes from start[9] = 3 up to start[10] = 5: send_code is
    // compared first, then ui_bundle matches.
    for (std::size_t i = BY_LENGTH.start[length]; i < BY_LENGTH.start[length + 1]; ++i) {
        if (BY_LENGTH.rows[i]->name == name) return BY_LENGTH.rows[i];
    }
    return nullptr;
}

std::optional<Window> window_of_label(std::string_view label) {
    if (label == "hud") return Window::Hud;
    if (label == "signin") return Window::Signin;
    if (label == "settings") return Window::Settings;
    return std::nullopt;
}

bool window_may_call(std::string_view label, const CommandRow& command) {
    // An unknown label gives no window and is refused for every command. From signin, a settings
    // command gives 4 & 2 = 0 and is refused; ui_bundle gives 7 & 2 = 2 and is allowed.
    auto window = window_of_label(label);
    return window && (command.windows & bits(*window)) != 0;
}

}  // namespace qf
