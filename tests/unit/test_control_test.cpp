/*
 * Exercises a registry that maps command names to JSON handlers, and the writer of a small JSON
 * file holding a base URL and a token. Each registry test makes its own instance, adds handlers
 * and calls them by name. A handler's failure and an unknown name come back the same way, as error
 * text in the Result.
 */
#include "platform/test_control.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace qf {
namespace {

TEST(TestCommands, RunsTheNamedCommandWithItsArguments) {
    TestCommands commands;
    ASSERT_TRUE(commands.add("tray.click", [](const Json& args) -> Result<Json> { return args.at("id"); }));
    ASSERT_TRUE(commands.add("tray.fail", [](const Json&) -> Result<Json> { return fail("no tray"); }));

    auto clicked = commands.run("tray.click", Json{{"id", "quit"}});
    ASSERT_TRUE(clicked.has_value());
    EXPECT_EQ(*clicked, "quit");
    EXPECT_EQ(commands.run("tray.fail", Json::object()).error(), "no tray");
    EXPECT_EQ(commands.run("tray.clik", Json::object()).error(), "unknown test command: tray.clik");
}

TEST(TestCommands, RefusesATakenNameAndKeepsTheFirst) {
    TestCommands commands;
    ASSERT_TRUE(commands.add("page.open", [](const Json&) -> Result<Json> { return 1; }));
    EXPECT_FALSE(commands.add("page.open", [](const Json&) -> Result<Json> { return 2; }));
    // An empty name is refused even though it is not taken; names() below shows that neither
    // refused call left an entry.
    EXPECT_FALSE(commands.add("", [](const Json&) -> Result<Json> { return 3; }));
    EXPECT_EQ(*commands.run("page.open", Json::object()), 1);
    EXPECT_EQ(commands.names(), std::vector<std::string>{"page.open"});
}

TEST(TestCommands, ACommandMayAddAnotherWhileRunning) {
    TestCommands commands;
    // The handler calls add while run is still on the stack, so run must not hold a lock or an
    // iterator that add would block on or invalidate.
    ASSERT_TRUE(commands.add("late.add", [&](const Json&) -> Result<Json> {
        if (auto ok = commands.add("late.added", [](const Json&) -> Result<Json> { return "here"; }); !ok) {
            return fail(ok.error());
        }
        return nullptr;
    }));
    ASSERT_TRUE(commands.run("late.add", Json::object()).has_value());
    EXPECT_EQ(*commands.run("late.added", Json::object()), "here");
}

TEST(TestControlHandover, IsWrittenAsPrivateJson) {
    test::TempDir dir;
    auto path = dir.path() / "control.json";
    ASSERT_TRUE(write_test_control_handover(path, {"http://127.0.0.1:4321", "secret-token"}));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto parsed = parse_json(test::read_all(path));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (Json{{"base_url", "http://127.0.0.1:4321"}, {"token", "secret-token"}}));
}

}  // namespace
}  // namespace qf
