/*
 * Holds the command table to a written-out expectation of names, window rights and execution
 * kinds. The tests walk the rows of command_table() and compare them with find_command() and
 * window_may_call(), while the expected groups are spelled out here by name. A command added,
 * renamed or moved to another lane therefore has to be entered here as well, or one of the walks
 * fails.
 */
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qf {
namespace {

TEST(CommandTable, EveryNameIsFoundAsItselfAndOnlyOnce) {
    std::set<std::string_view> names;
    std::set<CommandId> ids;
    for (const CommandRow& row : command_table()) {
        // insert() reports false in second when the value was already there, so a repeated name or
        // id fails at its second row.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(ids.insert(row.id).second) << row.name;
        const CommandRow* found = find_command(row.name);
        ASSERT_NE(found, nullptr) << row.name;
        // Pointers are compared, not contents: the lookup must hand back the row inside the table
        // itself. Two rows sharing a name would fail here too, as one lookup can return just one
        // of them.
        EXPECT_EQ(found, &row) << row.name;
        EXPECT_NE(row.windows, 0) << row.name << " is reachable from no window";
    }
    // The total and the two length limits are tied to the table: "quota" with 5 bytes is the
    // shortest name and "open_accessibility_settings" with 27 the longest.
    EXPECT_EQ(names.size(), 36u);
    EXPECT_EQ(find_command("quota")->name.size(), COMMAND_NAME_MIN_BYTES);
    EXPECT_EQ(find_command("open_accessibility_settings")->name.size(), COMMAND_NAME_MAX_BYTES);
}

TEST(CommandTable, NamesMatchOnlyWholeAndExact) {
    for (const char* name : {
             "Quota", "QUOTA", "quota ", " quota", "quot", "quotas", "current_Phase", "sign_in_with_googl",
             "open_accessibility_setting", "open_accessibility_settingsX",  // 26 and 28 bytes
             "", "echo", "sign-in",
         }) {
        EXPECT_EQ(find_command(name), nullptr) << name;
    }
    // A name with a byte after a table name, and one of the table's length that differs in
    // its last byte.
    EXPECT_EQ(find_command(std::string_view("sign_in\0", 8)), nullptr);
    EXPECT_EQ(find_command("sign_ix"), nullptr);
}

// Each group waits its turn in a lane of its own: a sign-in never behind reads of the
// account, nor anything behind a report the service holds.
TEST(CommandTable, CommandsThatWaitForTheNetworkTheBrowserOrTheKeyringRunOnThreadsOfTheirOwnInLanesOfTheirKind) {
    const std::vector<std::set<std::string_view>> lanes = {
        {"send_code", "sign_in"},
        {"sign_in_with_google", "sign_in_with_apple"},
        {"sign_out"},
        {"quota"},
        {"preview_promotion", "redeem_promotion"},
        {"send_diagnostic_report"},
    };
    // Opening the browser again needs no network.
    const std::set<std::string_view> tasks = {"open_language_picker", "configure_hotkey", "reopen_signin_browser"};
    // Gives the index of the group holding the name, or nullopt for a command that is not expected
    // to block. With "sign_in" it gives 0, with "quota" 3.
    const auto lane_of = [&](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            if (lanes[i].contains(name)) return i;
        }
        return std::nullopt;
    };
    for (const CommandRow& row : command_table()) {
        const Execution expected = lane_of(row.name) ? Execution::Blocking
                                   : tasks.contains(row.name) ? Execution::Task
                                                              : Execution::Sync;
        EXPECT_EQ(row.execution, expected) << row.name;
        for (const CommandRow& other : command_table()) {
            // Lanes are compared between blocking rows alone. For those, two rows must share a
            // lane exactly when they share a group, so both a wrongly split group and two merged
            // ones fail.
            if (row.execution != Execution::Blocking || other.execution != Execution::Blocking) continue;
            EXPECT_EQ(row.lane == other.lane, lane_of(row.name) == lane_of(other.name)) << row.name << ", " << other.name;
        }
    }
}

TEST(CommandTable, EachWindowCallsOnlyItsOwnPagesCommands) {
    const std::set<std::string_view> every = {"current_phase", "ui_bundle"};
    const std::set<std::string_view> signin = {"send_code",          "sign_in", "sign_in_with_google",
                                               "sign_in_with_apple", "reopen_signin_browser",
                                               "fit_signin_window"};
    for (const CommandRow& row : command_table()) {
        const bool shared = every.contains(row.name);
        const bool signin_only = signin.contains(row.name);
        EXPECT_EQ(window_may_call("hud", row), shared) << row.name;
        EXPECT_EQ(window_may_call("signin", row), shared || signin_only) << row.name;
        // The settings window gets the shared commands and all the rest except the sign-in ones,
        // so a new row is expected there unless it is listed in signin.
        EXPECT_EQ(window_may_call("settings", row), !signin_only) << row.name;
        // Labels are exact; no other window calls anything.
        for (const char* label : {"", "HUD", "Settings", "settings ", "main", "sign-in"}) {
            EXPECT_FALSE(window_may_call(label, row)) << row.name << " from " << label;
        }
    }
}

}  // namespace
}  // namespace qf
