/*
 * Exercises the commands through which a test drives and reads the tray, the hotkeys, the URL
 * opener and the launch log. The commands are registered over fakes and recorders, then run by
 * name with JSON arguments on the fake app's main loop, and their effect is checked on those same
 * objects. Hotkey events come through a handler and are waited for. One test registers the
 * commands without a hotkey driver and sees a smaller set.
 */
#include "program/test_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/linux/hotkey.hpp"
#include "platform/linux/url_opener.hpp"
#include "platform/test_control.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// The order of the members matters. hotkeys is built from app.main_loop, so app comes first, and
// commands comes last so that it is destroyed before the objects it was set up with.
struct Fixture {
    test::FakeApp app;
    // The short release poll keeps the wait for a key release down to milliseconds.
    DrivenHotkeyService hotkeys{app.main_loop, {.release_poll_interval = 1ms}};
    RecordingUrlOpener opener;
    LaunchLog launches;
    TestCommands commands;

    // hotkeys is passed twice: once as the service that registrations are read from, once as the
    // driver behind press, release, take and free.
    Fixture() { EXPECT_TRUE(add_platform_test_commands(commands, app.tray, hotkeys, &hotkeys, opener, launches)); }

    // As the channel runs them: on the main thread.
    Result<Json> run(const char* name, const Json& args) {
        // Starts as a failure, so if the main loop does not run the closure the caller sees "not
        // run" instead of an empty success. The closure writes to this local by reference and must
        // be done before the return.
        Result<Json> out = fail("not run");
        (void)app.main_loop.run_on_main([&] { out = commands.run(name, args); });
        return out;
    }
};

TEST(PlatformTestCommands, ClickAndReadTheTray) {
    Fixture f;
    std::vector<std::string> clicked;
    f.app.tray.set_menu_event_handler([&](const std::string& id) { clicked.push_back(id); });
    auto quit = f.app.tray.create_item({"quit", "Quit Quillfen", true}).value();
    auto menu = f.app.tray.create_menu({quit}).value();
    ASSERT_TRUE(f.app.tray.create_tray_icon({"quillfen", "Quillfen", RgbaImage{1, 1, {0, 0, 0, 0}}, menu, true}));

    EXPECT_EQ(f.run("tray.read", Json::object()).value()["icons"][0]["menu"][0]["id"], "quit");
    EXPECT_TRUE(f.run("tray.click", Json{{"id", "quit"}}).has_value());
    EXPECT_EQ(clicked, std::vector<std::string>{"quit"});
    // No menu item has the id settings, so the click is refused instead of being passed to the
    // handler.
    EXPECT_FALSE(f.run("tray.click", Json{{"id", "settings"}}).has_value());
}

TEST(PlatformTestCommands, DriveTheTalkKey) {
    Fixture f;
    // Guarded because the handler and the waiting test both reach the list, possibly from
    // different threads.
    Guarded<std::vector<HotkeyState>> states;
    f.hotkeys.set_handler([&](const Hotkey&, HotkeyState state) {
        auto s = states.lock();
        s->push_back(state);
    });
    // The same combination as DEFAULT_HOTKEY in text form, which is why registering that constant
    // below changes the answer for this one.
    const Json talk{{"hotkey", "Ctrl+Alt+Space"}};

    EXPECT_EQ(f.run("hotkey.registered", talk).value(), false);
    EXPECT_FALSE(f.run("hotkey.press", talk).has_value());  // not registered: nothing to press
    ASSERT_TRUE(f.hotkeys.register_hotkey(DEFAULT_HOTKEY));
    EXPECT_EQ(f.run("hotkey.registered", talk).value(), true);
    ASSERT_TRUE(f.run("hotkey.press", talk).has_value());
    ASSERT_TRUE(f.run("hotkey.release", talk).has_value());
    // Waits for at least two events, since they may arrive after the commands return. The exact
    // comparison below then catches an extra or swapped one.
    ASSERT_TRUE(test::eventually([&] { return states.copy().size() >= 2; }, "the press and the release"));
    EXPECT_EQ(states.copy(), (std::vector<HotkeyState>{HotkeyState::Pressed, HotkeyState::Released}));

    const Json other{{"hotkey", "Ctrl+Shift+KeyD"}};
    // Taking a key makes the next registration fail as if it were already held elsewhere. Freeing
    // it lets the same registration succeed, so the refusal leaves nothing behind.
    ASSERT_TRUE(f.run("hotkey.take", other).has_value());
    auto taken = f.hotkeys.register_hotkey(parse_hotkey_text("Ctrl+Shift+KeyD").value());
    ASSERT_FALSE(taken.has_value());
    EXPECT_NE(taken.error().find("HotKey already registered"), std::string::npos);
    ASSERT_TRUE(f.run("hotkey.free", other).has_value());
    EXPECT_TRUE(f.hotkeys.register_hotkey(parse_hotkey_text("Ctrl+Shift+KeyD").value()));
}

// With the real keyboard (no driver) a test presses real keys: the driver's commands are
// not there, and the registration is read from the service the program uses.
TEST(PlatformTestCommands, WithoutADriverTheRegistrationIsReadFromTheService) {
    test::FakeApp app;
    RecordingUrlOpener opener;
    LaunchLog launches;
    TestCommands commands;
    // The null driver is what leaves out the four commands tried below. app.hotkeys takes the
    // place of the driven service.
    ASSERT_TRUE(add_platform_test_commands(commands, app.tray, app.hotkeys, nullptr, opener, launches));
    auto run = [&](const char* name, const Json& args) {
        Result<Json> out = fail("not run");
        (void)app.main_loop.run_on_main([&] { out = commands.run(name, args); });
        return out;
    };
    const Json talk{{"hotkey", "Ctrl+Alt+Space"}};
    for (const char* driver_command : {"hotkey.press", "hotkey.release", "hotkey.take", "hotkey.free"}) {
        auto refused = run(driver_command, talk);
        ASSERT_FALSE(refused.has_value()) << driver_command;
        // The exact text shows that the command does not exist here, as opposed to existing and
        // failing because the key is not registered.
        EXPECT_EQ(refused.error(), std::string("unknown test command: ") + driver_command);
    }
    EXPECT_EQ(run("hotkey.registered", talk).value(), false);
    ASSERT_TRUE(app.hotkeys.register_hotkey(DEFAULT_HOTKEY));
    EXPECT_EQ(run("hotkey.registered", talk).value(), true);
}

TEST(PlatformTestCommands, ReadTheOpenerAndTheLaunches) {
    Fixture f;
    ASSERT_TRUE(f.opener.open("https://support.example/support.html#linux-keyboard"));
    EXPECT_EQ(f.run("opener.read", Json::object()).value(),
              Json::array({"https://support.example/support.html#linux-keyboard"}));
    // The byte FF is not valid UTF-8 and cannot stand in a JSON string, so startup.launches has to
    // report it as U+FFFD.
    f.launches.add(Launch{{"/usr/bin/quillfen", "toggle", "\xff"}, "/home/u"});
    EXPECT_EQ(f.run("startup.launches", Json::object()).value(),
              Json::array({Json{{"args", Json::array({"/usr/bin/quillfen", "toggle", "\xEF\xBF\xBD"})},
                                {"working_dir", "/home/u"}}}));
    EXPECT_TRUE(f.run("startup.facts", Json::object()).value().contains("config_thread_stack_bytes"));
}

TEST(PlatformTestCommands, RefuseMalformedArguments) {
    Fixture f;
    struct Case {
        const char* command;
        Json args;
    };
    // Each row breaks one thing: a missing key, a value of the wrong type, an array where an
    // object is needed, a combination with no key after the plus, or an unknown modifier. Only the
    // refusal is checked, not its message. The fixture has a driver, so the hotkey commands do
    // exist here.
    const Case cases[] = {
        {"tray.click", Json::object()},
        {"tray.click", Json{{"id", 7}}},
        {"tray.click", Json::array({"quit"})},
        {"hotkey.press", Json::object()},
        {"hotkey.press", Json{{"hotkey", "Ctrl+"}}},
        {"hotkey.take", Json{{"hotkey", nullptr}}},
        {"hotkey.registered", Json{{"hotkey", "Hyper+X"}}},
    };
    for (const auto& c : cases) EXPECT_FALSE(f.run(c.command, c.args).has_value()) << c.command << c.args.dump();
}

}  // namespace
}  // namespace qf
