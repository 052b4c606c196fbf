#pragma once
// The pages' commands: their names, how each one runs, and which window may call it.
//
// A name is matched exactly (case-sensitive, whole, byte for byte). A window's label comes
// from the page host, which knows it from the token of the page's address; a page never
// names its own window. A window may call only the commands of its own page.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qf {

enum class CommandId : std::uint8_t {
    CurrentPhase,
    AuthStatus,
    AccountEmail,
    SendCode,
    SignIn,
    SignInWithGoogle,
    SignInWithApple,
    ReopenSigninBrowser,
    FitSigninWindow,
    ShowSignin,
    SignOut,
    GetSettings,
    LanguageCatalog,
    ChooseOutputLanguage,
    OpenLanguagePicker,
    SaveSettings,
    SetHotkey,
    HotkeyStatus,
    ConfigureHotkey,
    SetAutostart,
    AutostartState,
    AccessibilityState,
    OpenAccessibilitySettings,
    OpenKeyboardHelp,
    Quota,
    PreviewPromotion,
    RedeemPromotion,
    GetHistory,
    ClearHistory,
    DeleteHistoryItem,
    CopyHistoryItem,
    UiBundle,
    RouteInfo,
    ExportDiagnostics,
    SendDiagnosticReport,
    OpenSettings,
};

inline constexpr std::size_t COMMAND_COUNT = 36;

// How a command runs.
enum class Execution : std::uint8_t {
    // At once on the main thread; answered before the dispatcher returns.
    Sync,
    // As a task on the runtime's pool; answered when it finishes. Never blocks for long.
    Task,
    // On a thread of its own: it waits for the network or the browser. A few of each lane
    // run at once; the rest wait their turn behind their own lane's.
    Blocking,
};

// The lane a blocking command waits its turn in: one per kind of command, so that a sign-in
// never waits behind reads of the account, nor anything behind a report the service holds.
enum class Lane : std::uint8_t { None, CodeSignIn, BrowserSignIn, SignOut, Quota, Promotion, Report };

// The windows a command may be called from, as a set of bits.
enum class Window : std::uint8_t { Hud = 1 << 0, Signin = 1 << 1, Settings = 1 << 2 };
using WindowSet = std::uint8_t;

struct CommandRow {
    std::string_view name;
    CommandId id;
    Execution execution;
    WindowSet windows;
    Lane lane = Lane::None;  // a blocking command's
};

// The 36 commands in table order.
[[nodiscard]] const std::array<CommandRow, COMMAND_COUNT>& command_table();

inline constexpr std::size_t COMMAND_NAME_MIN_BYTES = 5;
inline constexpr std::size_t COMMAND_NAME_MAX_BYTES = 27;

// The command of that exact name; none outside the table. A name of a length no command
// has is refused before any comparison.
[[nodiscard]] const CommandRow* find_command(std::string_view name);

// The window a label names ("hud", "signin", "settings"); none for any other label.
[[nodiscard]] std::optional<Window> window_of_label(std::string_view label);

// Whether the window labelled `label` may call the command.
[[nodiscard]] bool window_may_call(std::string_view label, const CommandRow& command);

}  // namespace qf
