/*
 * Drives commands through the fake window host the way a page would, from window label and command
 * name to the reply. Three outcomes are kept apart: a call left unanswered because the name is
 * unknown or the window may not use it, a rejection carrying one text, and a resolved value.
 * Refusals must come before the command's body runs, so the tests also look for side effects in
 * the history file, the HTTP log, the windows, the hotkeys and the clipboard.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/command_table.hpp"
#include "state/history.hpp"
#include "state/settings.hpp"
#include "state/windows.hpp"
#include "support/command_app.hpp"
#include "support/log_capture.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Arguments each command accepts.
Json valid_arguments(CommandId id) {
    // The arguments only need to convert; the command may still reject them, as with a ticket that
    // does not exist. A new command that takes arguments needs a case here, since the default
    // sends an empty object.
    switch (id) {
        case CommandId::SendCode: return {{"email", "someone@example.com"}};
        case CommandId::SignIn: return {{"email", "someone@example.com"}, {"code", "123456"}};
        case CommandId::FitSigninWindow: return {{"height", 480}};
        case CommandId::ChooseOutputLanguage: return {{"tag", "de-DE"}};
        case CommandId::SaveSettings: return {{"incoming", Json::object()}};
        case CommandId::SetHotkey: return {{"raw", "Ctrl+Alt+KeyK"}};
        case CommandId::SetAutostart: return {{"on", false}};
        case CommandId::PreviewPromotion: return {{"code", "SPRING"}};
        case CommandId::RedeemPromotion: return {{"ticket", "no-such-ticket"}};
        case CommandId::DeleteHistoryItem:
        case CommandId::CopyHistoryItem: return {{"id", "r1"}};
        case CommandId::SendDiagnosticReport: return {{"note", "a note"}};
        default: return Json::object();
    }
}

// Every string held anywhere in `value`.
std::vector<std::string> string_leaves(const Json& value) {
    // Walks arrays and objects to the bottom. Iterating an object visits its values, so key names
    // are not collected, and numbers, booleans and null add nothing.
    if (value.is_string()) return {value.get<std::string>()};
    std::vector<std::string> out;
    if (value.is_structured()) {
        for (const auto& item : value) {
            auto inner = string_leaves(item);
            out.insert(out.end(), inner.begin(), inner.end());
        }
    }
    return out;
}

std::string label_for(const CommandRow& row) {
    // The settings window is tried first because it may call most commands; the sign-in ones fall
    // through to "signin". A row open to none of the three gets "nowhere", whose call then goes
    // unanswered and fails the test.
    for (const char* label : {"settings", "signin", "hud"}) {
        if (window_may_call(label, row)) return label;
    }
    return "nowhere";
}

// Gives each test a fresh app with one history row already on disk. Because the exact bytes are
// known, a test can tell whether a command touched the file by comparing it with HISTORY.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing leaves the test: no request is answered and no browser opens, so the
        // commands that would wait for one end at once.
        commands.fake.url_opener.fail_with("no browser here");
        fs::create_directories(commands.app_data.app_dir());
        test::write_all(commands.app_data.app_dir() / "history.json", HISTORY);
    }

    const std::string HISTORY = R"([{"id":"r1","at":1,"text":"hello","written":true}])";
    test::CommandApp commands;
};

TEST_F(Dispatcher, EveryCommandIsAnsweredWhenItsOwnWindowCallsIt) {
    // Stops at once if the table is short, since the loop would otherwise pass without having
    // checked much.
    ASSERT_EQ(command_table().size(), 36u);
    for (const CommandRow& row : command_table()) {
        // All commands run in table order on the same app, so each meets whatever the earlier ones
        // left behind. For that reason only the fact of an answer and the form of a rejection are
        // checked, not the values.
        test::Reply reply = commands.call(label_for(row), std::string(row.name), valid_arguments(row.id));
        EXPECT_TRUE(reply.answered) << row.name;
        // A rejection is always one text.
        if (reply.answered && !reply.resolved) {
            EXPECT_TRUE(reply.value.is_string()) << row.name << ": " << reply.value;
        }
    }
}

TEST_F(Dispatcher, NamesOutsideTheTableAreLeftToTheHost) {
    for (const char* name : {"no_such_command", "Get_settings", "get_settings ", "echo", ""}) {
        EXPECT_FALSE(commands.call("settings", name).answered) << name;
    }
}

TEST_F(Dispatcher, ACommandOfAnotherWindowIsAnsweredExactlyAsAnUnknownOne) {
    test::LogCapture log;
    // The arguments are well formed for their commands, so the window is the only ground for
    // refusal. "elsewhere" is turned away even from ui_bundle, which all three real windows may
    // call.
    const struct {
        const char* label;
        const char* command;
        Json args;
    } refused[] = {
        {"hud", "clear_history", Json::object()},
        {"hud", "get_settings", Json::object()},
        {"signin", "delete_history_item", {{"id", "r1"}}},
        {"signin", "sign_out", Json::object()},
        {"settings", "fit_signin_window", {{"height", 300}}},
        {"hud", "send_code", {{"email", "x@example.com"}}},
        {"elsewhere", "ui_bundle", Json::object()},
    };
    for (const auto& c : refused) {
        bool unknown = false;
        std::shared_ptr<FakeWindowHost::Answer> answer;
        // The unknown flag describes the latest invoke, so it is read in the same main-thread
        // block, before another call can replace it.
        commands.fake.on_main([&] {
            answer = commands.fake.windows.invoke(c.label, c.command, c.args);
            unknown = commands.fake.windows.last_invoke_was_unknown();
        });
        EXPECT_TRUE(unknown) << c.command << " from " << c.label;
        EXPECT_FALSE(answer->reply.copy().answered) << c.command << " from " << c.label;
        // The page cannot tell a forbidden command from a missing one; the log line is where the
        // difference shows.
        EXPECT_TRUE(log.contains("command " + std::string(c.command) + " refused for window " + c.label));
    }
    // None of their bodies ran.
    EXPECT_EQ(test::read_all(commands.app_data.app_dir() / "history.json"), HISTORY);
    EXPECT_TRUE(commands.fake.http.sent().empty());
    EXPECT_TRUE(commands.fake.account_effects.calls().empty());
}

TEST_F(Dispatcher, ArgumentsThatDoNotConvertAreRefusedWithATranslatedTextBeforeTheBodyRuns) {
    // A key that is absent is reported as missing, while one that is present with null is a wrong
    // type. Where the text stops after the command name, the rest of the reason is left open and
    // only the start of the line is fixed.
    const struct {
        const char* label;
        const char* command;
        Json args;
        const char* logged;  // what the log line says after "invalid args `KEY` for command `NAME`: "
    } cases[] = {
        {"signin", "send_code", Json::object(), "`email` for command `send_code`: missing required key"},
        {"signin", "sign_in", {{"email", "a@example.com"}}, "`code` for command `sign_in`: missing required key"},
        {"signin", "sign_in", {{"email", 5}, {"code", "1"}},
         "`email` for command `sign_in`: invalid type: a number, expected a string"},
        {"signin", "fit_signin_window", {{"height", "300"}},
         "`height` for command `fit_signin_window`: invalid type: a string, expected a number"},
        {"settings", "choose_output_language", {{"tag", nullptr}},
         "`tag` for command `choose_output_language`: invalid type: null, expected a string"},
        {"settings", "save_settings", {{"incoming", {{"history_retention", "weekly"}}}},
         "`incoming` for command `save_settings`: "},
        {"settings", "save_settings", {{"incoming", {{"commit_ime", "yes"}}}},
         "`incoming` for command `save_settings`: commit_ime: invalid type: string, expected a boolean"},
        {"settings", "save_settings", {{"incoming", Json::array()}}, "`incoming` for command `save_settings`: "},
        {"settings", "set_hotkey", {{"raw", 1}}, "`raw` for command `set_hotkey`: invalid type: a number"},
        {"settings", "set_autostart", {{"on", "true"}},
         "`on` for command `set_autostart`: invalid type: a string, expected a boolean"},
        {"settings", "preview_promotion", Json::object(), "`code` for command `preview_promotion`: missing"},
        {"settings", "redeem_promotion", {{"ticket", Json::array()}},
         "`ticket` for command `redeem_promotion`: invalid type: an array"},
        {"settings", "delete_history_item", {{"id", 3}}, "`id` for command `delete_history_item`: invalid type"},
        {"settings", "copy_history_item", Json::object(), "`id` for command `copy_history_item`: missing"},
        {"settings", "send_diagnostic_report", {{"note", Json::object()}},
         "`note` for command `send_diagnostic_report`: invalid type: an object"},
    };
    // The sign-in window has to exist before its size can be noted, so that a refused
    // fit_signin_window can be shown to have left it alone.
    show_signin_window(commands.fake.app);
    const auto signin_before = commands.fake.windows.window("signin")->options.inner_size;
    for (const auto& c : cases) {
        // A new capture for each case keeps a line logged by an earlier case from satisfying this
        // one.
        test::LogCapture log;
        test::Reply reply = commands.call(c.label, c.command, c.args);
        ASSERT_TRUE(reply.answered) << c.command;
        EXPECT_FALSE(reply.resolved) << c.command;
        // The page gets the same text whatever was wrong. The key, the command and the reason go
        // to the log alone.
        EXPECT_EQ(reply.value, "That request was malformed — try once more") << c.command;
        const auto lines = log.lines();
        const std::string expected = std::string("invalid args ") + c.logged;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with(expected);
        })) << c.command << ": wanted a line starting " << expected;
        // The page's values never reach the log (short ones could match by chance).
        for (const auto& value : string_leaves(c.args)) {
            // "300" and "yes" are just long enough to be checked, while the code "1" is skipped
            // because a single digit could turn up in an unrelated line.
            if (value.size() < 3) continue;
            for (const auto& line : lines) EXPECT_EQ(line.find(value), std::string::npos) << c.command << ": " << line;
        }
    }
    // No body ran: nothing was sent, written, resized or copied.
    EXPECT_TRUE(commands.fake.http.sent().empty());
    // The fixture does not create settings.json, so its mere presence would mean that one of the
    // refused saves had gone through.
    EXPECT_FALSE(fs::exists(commands.app_data.app_dir() / "settings.json"));
    EXPECT_EQ(test::read_all(commands.app_data.app_dir() / "history.json"), HISTORY);
    EXPECT_EQ(commands.fake.windows.window("signin")->options.inner_size, signin_before);
    EXPECT_TRUE(commands.fake.hotkeys.calls().empty());
    EXPECT_FALSE(commands.fake.clipboard.content().text.has_value());
}

TEST_F(Dispatcher, RepliesOfTheSmallCommands) {
    // These are called without arguments from the settings window, on an app with no session
    // stored. A command with nothing to report resolves to null, which is also how account_email
    // says that there is no address.
    const struct {
        const char* command;
        bool resolved;
        Json value;
    } cases[] = {
        {"auth_status", true, false},
        {"account_email", true, nullptr},
        {"accessibility_state", true, true},
        {"open_accessibility_settings", true, nullptr},
        {"route_info", true, {{"route", "native"}, {"releaseEdge", true}, {"platform", "windows"}, {"updaterConfigured", false}}},
        {"get_history", true, Json::parse(HISTORY)},
        {"autostart_state", true, false},
        {"open_settings", true, nullptr},
        {"show_signin", true, nullptr},
        {"configure_hotkey", false,
         "The system manages this shortcut. Click the key to change it in the system dialog. Avoid common Save, "
         "Copy and Paste shortcuts; only system-confirmed bindings appear here."},
    };
    for (const auto& c : cases) {
        test::Reply reply = commands.call("settings", c.command);
        ASSERT_TRUE(reply.answered) << c.command;
        EXPECT_EQ(reply.resolved, c.resolved) << c.command;
        EXPECT_EQ(reply.value, c.value) << c.command;
    }
    // The null replies above say nothing about whether a window appeared, so that is checked
    // separately.
    EXPECT_TRUE(commands.fake.windows.window_exists("settings"));
    EXPECT_TRUE(commands.fake.windows.window_exists("signin"));
}

}  // namespace
}  // namespace qf
