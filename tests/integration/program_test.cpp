// The program as a user starts it: its own process, its own single-instance socket.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/linux/process_environment.hpp"
#include "service/service_double.hpp"
#include "state/log.hpp"
#include "support/bus_peer.hpp"
#include "support/eventually.hpp"
#include "support/page_client.hpp"
#include "support/program_process.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::Program;
using test::TestControl;

// How many lines of the log text carry exactly `message` after their time stamp.
int count_log_messages(const std::string& log, const std::string& message) {
    int count = 0;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + start, end - start);
        const std::size_t blank = line.find(' ');
        if (blank != std::string_view::npos && line.substr(blank + 1) == message) ++count;
        start = end + 1;
    }
    return count;
}

class ProgramTest : public ::testing::Test {
protected:
    test::TempDir runtime_dir;
    test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
    test::ScopedAppData app_data;
    test::TempDir work;

    [[nodiscard]] fs::path socket() const { return runtime_dir.path() / "com.quillfen.desktop.sock"; }
    // Starts the program in test mode: its channel's address goes to handover.json.
    [[nodiscard]] std::string test_control_flag() const {
        return "--test-control=" + (work.path() / "handover.json").string();
    }
    // Connects `control` to the program started with test_control_flag(); a failure shows the
    // program's output, written to `output`.
    [[nodiscard]] ::testing::AssertionResult connect(TestControl& control, const fs::path& output) const {
        if (control.connect(work.path() / "handover.json")) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << test::read_all(output);
    }
};

TEST_F(ProgramTest, SecondLaunchHandsItsArgumentsAndFolderOverAndExitsZero) {
    Program first({test_control_flag()}, work.path(), work.path() / "first.out");
    ASSERT_TRUE(first.started());
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "first.out"));

    const fs::path folder = work.path() / "a folder";
    fs::create_directory(folder);
    Program second({"toggle", "two words"}, folder, work.path() / "second.out");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << test::read_all(work.path() / "second.out");
    EXPECT_EQ(test::read_all(work.path() / "second.out"), "");

    auto launches = control.run("startup.launches");
    ASSERT_TRUE(launches.has_value()) << launches.error();
    EXPECT_EQ(*launches, Json::array({Json{{"args", Json::array({QUILLFEN_PROGRAM, "toggle", "two words"})},
                                           {"working_dir", folder.string()}}}));
    EXPECT_EQ(first.wait_exit(0ms), std::nullopt);  // the first instance runs on
}

// A later launch with "toggle" drives a round in the running instance: signed out, the press
// is refused with the not-signed-in phase; the history is still empty.
TEST_F(ProgramTest, ToggleLaunchPressesTheTalkKeyOfTheRunningInstance) {
    Program first({test_control_flag()}, work.path(), work.path() / "first.out");
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "first.out"));
    auto before = control.run("round.read");
    ASSERT_TRUE(before.has_value()) << before.error();
    EXPECT_EQ((*before)["phase"], "idle");

    Program second({"toggle"}, work.path(), work.path() / "second.out");
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << test::read_all(work.path() / "second.out");
    Json round;
    ASSERT_TRUE(test::eventually(
        [&] {
            auto read = control.run("round.read");
            if (read) round = *read;
            return read && (*read)["phase"] == "not-signed-in";
        },
        "the refused press"));
    EXPECT_EQ(round["live"], false);
    EXPECT_EQ(round["round_id"], 0);
    auto history = control.run("history.read");
    ASSERT_TRUE(history.has_value()) << history.error();
    EXPECT_EQ(*history, Json::array());
}

// Start-up's setup step as the program runs it: the talk key registered, the HUD made and
// hidden, and with no session stored the sign-in window.
TEST_F(ProgramTest, SetupRegistersTheTalkKeyAndOpensTheSignInWindowWithoutASession) {
    Program program({test_control_flag()}, work.path(), work.path() / "out");
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "out"));
    EXPECT_EQ(control.run("hotkey.registered", Json{{"hotkey", "Ctrl+Alt+Space"}}).value(), true);
    auto windows = control.run("page.windows");
    ASSERT_TRUE(windows.has_value()) << windows.error();
    Json hud, signin;
    for (const Json& window : *windows) {
        if (window["label"] == "hud") hud = window;
        if (window["label"] == "signin") signin = window;
    }
    ASSERT_TRUE(hud.is_object()) << *windows;
    EXPECT_EQ(hud["page"], "index.html");
    EXPECT_EQ(hud["visible"], false);
    EXPECT_EQ(hud["non_activating"], true);
    EXPECT_EQ(hud["ignore_cursor_events"], true);
    ASSERT_TRUE(signin.is_object()) << *windows;
    EXPECT_EQ(signin["page"], "signin.html");
}

TEST_F(ProgramTest, ConfigurationThreadRanWithEightMebibytes) {
    Program program({test_control_flag()}, work.path(), work.path() / "out");
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "out"));
    auto facts = control.run("startup.facts");
    ASSERT_TRUE(facts.has_value()) << facts.error();
    EXPECT_EQ((*facts)["config_thread_stack_bytes"], 8'388'608);
}

TEST_F(ProgramTest, TrayQuitEndsTheProgramWithZero) {
    Program program({test_control_flag()}, work.path(), work.path() / "out");
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "out"));
    auto tray = control.run("tray.read");
    ASSERT_TRUE(tray.has_value()) << tray.error();
    ASSERT_EQ((*tray)["icons"].size(), 1u);
    EXPECT_EQ((*tray)["icons"][0]["id"], "quillfen");
    EXPECT_EQ((*tray)["icons"][0]["tooltip"], "Quillfen");

    // The channel may go down with the program before it answers; the exit code tells.
    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program.wait_exit(), std::optional<int>(0)) << test::read_all(work.path() / "out");
    // It took its single-instance socket down on the way out.
    EXPECT_FALSE(fs::exists(socket()));
}

// The tray's menu as the running program shows it (signed out, English), and its rows at
// work: settings opens the settings window, quit ends the program with 0.
TEST_F(ProgramTest, TrayMenuReadsAsBuiltAndItsRowsAct) {
    fs::create_directories(app_data.app_dir());
    test::write_all(app_data.app_dir() / "settings.json", R"({"ui_locale": "en"})");
    // No keyring on this bus: the credential store finds no session.
    test::PrivateBus bus;
    test::ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());
    Program program({test_control_flag()}, work.path(), work.path() / "out");
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "out"));

    auto tray = control.run("tray.read");
    ASSERT_TRUE(tray.has_value()) << tray.error();
    const Json& menu = (*tray)["icons"][0]["menu"];
    std::vector<std::string> rows;
    for (const Json& row : menu) {
        const std::string kind = row["kind"];
        rows.push_back(kind == "separator" ? "-" : kind == "submenu" ? "[" + row["text"].get<std::string>() + "]"
                                                                      : row["id"].get<std::string>() + " " +
                                                                            row["text"].get<std::string>());
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"hint Hold Ctrl+Alt+Space to talk", "-", "[Output language]",
                                              "quota Not signed in", "-", "settings Settings…", "signin Sign in",
                                              "quit Quit Quillfen"}))
        << menu.dump();
    const Json& first_slot = menu[2]["items"][0];
    EXPECT_EQ(first_slot["id"], "lang-slot:0");
    EXPECT_EQ(first_slot["text"], "As spoken (no translation)");
    EXPECT_EQ(first_slot["checked"], true);

    auto clicked = control.run("tray.click", Json{{"id", "settings"}});
    ASSERT_TRUE(clicked.has_value()) << clicked.error();
    auto windows = control.run("page.windows");
    ASSERT_TRUE(windows.has_value()) << windows.error();
    bool settings_open = false;
    for (const Json& window : *windows) {
        if (window["label"] == "settings") settings_open = window["page"] == "settings.html";
    }
    EXPECT_TRUE(settings_open) << windows->dump();

    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program.wait_exit(), std::optional<int>(0)) << test::read_all(work.path() / "out");
}

// The system's requests to end the program end it as the tray's quit does: exit code 0
// (not death by the signal), the single-instance socket taken down, and the next launch
// becomes the running instance.
TEST_F(ProgramTest, TerminationSignalsEndTheProgramAsTheTrayQuitDoes) {
    for (int signal : {SIGTERM, SIGINT}) {
        const std::string name = strsignal(signal);
        const fs::path handover = work.path() / ("handover-" + std::to_string(signal) + ".json");
        const fs::path out = work.path() / ("out-" + std::to_string(signal));
        Program program({"--test-control=" + handover.string()}, work.path(), out);
        ASSERT_TRUE(program.started()) << name;
        TestControl control;
        ASSERT_TRUE(control.connect(handover)) << name << ": " << test::read_all(out);
        ASSERT_TRUE(fs::exists(socket())) << name;

        program.send_signal(signal);
        EXPECT_EQ(program.wait_exit(), std::optional<int>(0)) << name << ": " << test::read_all(out);
        EXPECT_FALSE(fs::exists(socket())) << name;
    }

    // A new launch is the first instance again: it serves its own test-control channel.
    const fs::path handover = work.path() / "handover-after.json";
    Program next({"--test-control=" + handover.string()}, work.path(), work.path() / "out-after");
    TestControl control;
    ASSERT_TRUE(control.connect(handover)) << test::read_all(work.path() / "out-after");
    auto tray = control.run("tray.read");
    ASSERT_TRUE(tray.has_value()) << tray.error();
    EXPECT_EQ((*tray)["icons"].size(), 1u);
    EXPECT_EQ(next.wait_exit(0ms), std::nullopt);
}

// "--x11-hotkey": in test mode the talk key is the display's, not the channel's. With no
// display to grab keys on, the program says so once in its log and runs on.
TEST_F(ProgramTest, X11HotkeyFlagTakesTheDisplaysKeyboardAndRunsOnWithoutOne) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    const auto log = log_file_path_for(std::nullopt, fs::path(QUILLFEN_PROGRAM)).value();
    const std::size_t log_before = fs::exists(log) ? fs::file_size(log) : 0;

    Program program({test_control_flag(), "--x11-hotkey"}, work.path(), work.path() / "out");
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "out"));
    const Json talk{{"hotkey", "Ctrl+Alt+Space"}};
    auto press = control.run("hotkey.press", talk);
    ASSERT_FALSE(press.has_value());
    EXPECT_EQ(press.error(), "unknown test command: hotkey.press");
    EXPECT_EQ(control.run("hotkey.registered", talk).value(), false);

    std::string written = test::read_all(log);
    // Only what was added since (a rotation in between starts the file anew).
    if (written.size() >= log_before) written.erase(0, log_before);
    // The service says it once; the start-up's registration of the talk key then fails
    // with that text, and says so in its own line.
    const std::string unavailable = "global hotkeys are not available here: no X display (DISPLAY is not set)";
    EXPECT_EQ(count_log_messages(written, unavailable), 1) << written;
    EXPECT_EQ(count_log_messages(written, "hotkey registration failed: " + unavailable), 1) << written;

    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0)) << test::read_all(work.path() / "out");
}

// "--x11-paste": in test mode the paste's clipboard, keys and foreground window are the
// display's. Without a display each says so once in the log, and the program runs on.
TEST_F(ProgramTest, X11PasteFlagSaysOnceWhatIsNotAvailableWithoutADisplay) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
    const auto log = log_file_path_for(std::nullopt, fs::path(QUILLFEN_PROGRAM)).value();
    const std::size_t log_before = fs::exists(log) ? fs::file_size(log) : 0;

    Program program({test_control_flag(), "--x11-paste"}, work.path(), work.path() / "out");
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "out"));

    std::string written = test::read_all(log);
    if (written.size() >= log_before) written.erase(0, log_before);
    for (const char* service : {"the clipboard", "simulated keys", "the foreground window"}) {
        const std::string line =
            " " + std::string(service) + " " + (std::string(service) == "simulated keys" ? "are" : "is") +
            " not available here: a Wayland session without an X display\n";
        const auto first = written.find(line);
        EXPECT_NE(first, std::string::npos) << service << "\n" << written;
        EXPECT_EQ(written.find(line, first + 1), std::string::npos) << written;
    }

    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0)) << test::read_all(work.path() / "out");
}

// "--x11-windows": in test mode the windows are the display's. Without a display the
// program says so once and serves the pages alone; with one it runs and ends as usual.
TEST_F(ProgramTest, X11WindowsFlagUsesTheDisplayOrSaysOnceThereIsNone) {
    const auto log = log_file_path_for(std::nullopt, fs::path(QUILLFEN_PROGRAM)).value();
    const std::string line = " native windows are not available here: no X display (DISPLAY is not set)\n";
    struct Case {
        bool display;
        std::size_t lines;
    };
    for (const Case c : {Case{false, 1}, Case{true, 0}}) {
        std::optional<test::ScopedEnv> no_display;
        std::optional<test::ScopedEnv> no_wayland;
        if (!c.display) {
            no_display.emplace("DISPLAY", std::nullopt);
            no_wayland.emplace("WAYLAND_DISPLAY", std::nullopt);
        }
        const std::size_t log_before = fs::exists(log) ? fs::file_size(log) : 0;
        const fs::path handover = work.path() / (c.display ? "with.json" : "without.json");
        Program program({"--test-control=" + handover.string(), "--x11-windows"}, work.path(), work.path() / "out");
        TestControl control;
        ASSERT_TRUE(control.connect(handover)) << test::read_all(work.path() / "out");
        (void)control.run("tray.click", Json{{"id", "quit"}});
        EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0)) << test::read_all(work.path() / "out");

        std::string written = test::read_all(log);
        if (written.size() >= log_before) written.erase(0, log_before);
        std::size_t count = 0;
        for (auto at = written.find(line); at != std::string::npos; at = written.find(line, at + 1)) ++count;
        EXPECT_EQ(count, c.lines) << written;
    }
}

// The program changes its environment only before its first thread starts (a change may
// rewrite the environment under another thread's getenv): also with its windows on the
// display, and with a desktop launcher's startup id, which GDK would take out of the
// environment on its own thread.
TEST_F(ProgramTest, TheEnvironmentChangesOnlyBeforeTheFirstThread) {
    const fs::path watch = work.path() / "environment";
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The watch comes before a sanitizer's runtime in the list of libraries.
    test::ScopedEnv asan_env("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    test::ScopedEnv preload("LD_PRELOAD", std::string(QUILLFEN_ENVIRONMENT_WATCH));
    test::ScopedEnv report("QUILLFEN_ENVIRONMENT_WATCH", watch.string());
    test::ScopedEnv launcher("DESKTOP_STARTUP_ID", "launcher-1_TIME0");
    std::vector<std::string> set_before;
    std::vector<std::unique_ptr<test::ScopedEnv>> unset;
    for (const EnvironmentSetting& setting : program_environment()) {
        set_before.emplace_back(setting.name);
        unset.push_back(std::make_unique<test::ScopedEnv>(std::string(setting.name).c_str(), std::nullopt));
    }
    set_before.emplace_back("DESKTOP_STARTUP_ID");

    Program program({test_control_flag(), "--x11-windows"}, work.path(), work.path() / "out");
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "out"));
    // The pages are loaded: the web context and its processes exist.
    ASSERT_TRUE(test::eventually(
        [&] { return control.run("page.calls", Json{{"label", "hud"}}).value_or(Json::object()).contains("ui_bundle"); },
        "the HUD's page loaded"))
        << test::read_all(work.path() / "out");
    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0)) << test::read_all(work.path() / "out");

    const std::string changes = test::read_all(watch);
    for (const std::string& name : set_before) {
        EXPECT_NE(changes.find("before " + name + "\n"), std::string::npos) << name << " in:\n" << changes;
    }
    EXPECT_EQ(changes.find("after "), std::string::npos) << changes;
}

// With the display's windows the HUD's page asks for the phase only while the HUD is shown:
// hidden, it asks nothing at all (no wake-up every 200 ms in the program and its web
// processes); shown for a refusal, it has read the phase before it is on screen and polls
// while there; hidden again, it stops.
TEST_F(ProgramTest, TheHudsPageAsksForThePhaseOnlyWhileTheHudIsShown) {
    Program program({test_control_flag(), "--x11-windows"}, work.path(), work.path() / "out");
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "out"));
    const auto hud = [&] {
        for (const Json& window : control.run("page.windows").value_or(Json::array())) {
            if (window["label"] == "hud") return window;
        }
        return Json::object();
    };
    const auto calls = [&] { return control.run("page.calls", Json{{"label", "hud"}}).value_or(Json::object()); };
    const auto reads = [&] { return calls().value("current_phase", 0); };
    const auto none_for = [&](std::chrono::seconds quiet) {
        const int before = reads();
        std::this_thread::sleep_for(quiet);
        return reads() - before;
    };
    ASSERT_TRUE(test::eventually([&] { return calls().contains("ui_bundle"); }, "the HUD's page loaded"))
        << test::read_all(work.path() / "out");
    EXPECT_EQ(none_for(3s), 0) << "reads while hidden";

    const Json talk{{"hotkey", "Ctrl+Alt+Space"}};
    const int hidden_reads = reads();
    ASSERT_TRUE(control.run("hotkey.press", talk).has_value());
    ASSERT_TRUE(test::eventually([&] { return hud().value("visible", false); }, "the HUD shown"));
    EXPECT_GT(reads(), hidden_reads) << "shown before its page read the phase";
    const int shown_reads = reads();
    EXPECT_TRUE(test::eventually([&] { return reads() >= shown_reads + 3; }, "reads while shown"));

    ASSERT_TRUE(control.run("hotkey.release", talk).has_value());
    ASSERT_TRUE(test::eventually([&] { return !hud().value("visible", true); }, "the HUD hidden again"));
    // A read on its way as it hid may still come, however late a loaded machine delivers the
    // hide to the page; once a whole second passed without one, none comes any more.
    ASSERT_TRUE(test::eventually([&] { return none_for(1s) == 0; }, "the reads to stop"));
    EXPECT_EQ(none_for(3s), 0) << "reads while hidden again";
}

// The tray reaches the panel: on a session bus with a watcher, the program's icon registers,
// its menu reads as the program's, and choosing Quit there ends the program as the tray's
// quit does.
TEST_F(ProgramTest, TrayIsInThePanelAndItsQuitEndsTheProgram) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    test::BusPeer panel(bus.address());
    ASSERT_TRUE(panel.become_watcher());

    Program program({test_control_flag()}, work.path(), work.path() / "out");
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "out"));
    auto items = panel.wait_for_registrations(1);
    ASSERT_EQ(items.size(), 1u) << test::read_all(work.path() / "out");
    EXPECT_EQ(panel.property(items[0], "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Id").value(), "quillfen");
    auto layout = panel.call(items[0], "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_TRUE(layout.has_value()) << layout.error();
    // The quit row by its text in the model (the interface language is the machine's).
    auto tray = control.run("tray.read");
    ASSERT_TRUE(tray.has_value()) << tray.error();
    std::string quit_text;
    for (const Json& row : (*tray)["icons"][0]["menu"]) {
        if (row["id"] == "quit") quit_text = row["text"].get<std::string>();
    }
    int quit = -1;
    for (const Json& row : (*layout)[1][2]) {
        if (row[1].value("label", "") == quit_text) quit = row[0].get<int>();
    }
    ASSERT_GT(quit, 0) << layout->dump();

    (void)panel.call(items[0], "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", quit, "clicked", g_variant_new_int32(0), 0u));
    EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0)) << test::read_all(work.path() / "out");
}

// The page of the window labelled `label`, connected as that window's web view connects.
::testing::AssertionResult open_page(TestControl& control, const std::string& label, test::PageClient& page) {
    auto opened = control.run("page.open", Json{{"label", label}});
    if (!opened) return ::testing::AssertionFailure() << "page.open: " << opened.error();
    const std::string url = (*opened)["url"];
    const std::string host = control.origin().substr(std::string("http://").size());
    auto launched = test::http_exchange(control.port(), test::http_get(url.substr(control.origin().size()), host));
    std::smatch token;
    const std::string location = launched.headers["location"];
    if (!std::regex_match(location, token, std::regex("/([A-Za-z0-9_-]{43})/.*"))) {
        return ::testing::AssertionFailure() << "no page token in " << location;
    }
    if (auto connected = page.connect(control.port(), "/" + token[1].str() + "/_qf/socket", control.origin());
        !connected) {
        return ::testing::AssertionFailure() << connected.error();
    }
    return ::testing::AssertionSuccess();
}

// The page's command answered: its reply, or why none came (the client waits 5 s at most).
Result<Json> invoke(test::PageClient& page, int id, const std::string& command) {
    page.invoke(id, command);
    for (auto message = page.next();; message = page.next()) {
        if (!message) return fail(command + ": " + message.error());
        if ((*message)["type"] == "reply" && (*message)["id"] == id) return *message;
    }
}

// A keyring that holds its name on the bus and never answers (each call would wait out the
// bus's 25 s limit): the program is ready at once, its settings page's account commands, its
// HUD and its tray answer, a talk-key press is refused at once as signed out, and a quit ends
// it with 0.
TEST_F(ProgramTest, AKeyringThatNeverAnswersHoldsNothingUp) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    test::BusPeer keyring(bus.address());
    ASSERT_TRUE(keyring.own_name_silently("org.freedesktop.secrets"));
    fs::create_directories(app_data.app_dir());
    test::write_all(app_data.app_dir() / "settings.json", R"({"ui_locale": "en"})");

    const auto started = std::chrono::steady_clock::now();
    Program program({test_control_flag()}, work.path(), work.path() / "out");
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "out"));
    // Not even one wait of the bus's limit, where the start used to wait out four in a row.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_GT(keyring.unanswered_calls(), 0u) << "the program never asked the keyring";

    ASSERT_TRUE(control.run("window.settings").has_value());
    test::PageClient settings;
    ASSERT_TRUE(open_page(control, "settings", settings));
    const struct {
        const char* command;
        Json ok;
        Json value;
    } answers[] = {
        {"auth_status", true, false},
        {"account_email", true, nullptr},
        // Nothing can be known deleted from a keyring that does not answer.
        {"sign_out", false,
         "Still signed in: the session couldn't be removed from the system keyring. Unlock the keyring, then try "
         "again."},
    };
    int id = 0;
    for (const auto& a : answers) {
        auto reply = invoke(settings, ++id, a.command);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ((*reply)["ok"], a.ok) << reply->dump();
        EXPECT_EQ(reply->value(a.ok == true ? "value" : "error", Json()), a.value) << reply->dump();
    }

    test::PageClient hud;
    ASSERT_TRUE(open_page(control, "hud", hud));
    auto phase = invoke(hud, 1, "current_phase");
    ASSERT_TRUE(phase.has_value()) << phase.error();
    ASSERT_TRUE(control.run("tray.read").has_value());

    ASSERT_TRUE(control.run("hotkey.press", Json{{"hotkey", "Ctrl+Alt+Space"}}).has_value());
    Json round;
    EXPECT_TRUE(test::eventually(
        [&] {
            round = control.run("round.read").value_or(Json::object());
            return round.value("phase", "") == "not-signed-in";
        },
        "the press refused", 10s))
        << round.dump();
    (void)control.run("hotkey.release", Json{{"hotkey", "Ctrl+Alt+Space"}});

    ASSERT_TRUE(control.run("tray.click", Json{{"id", "quit"}}).has_value());
    EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0)) << test::read_all(work.path() / "out");
}

// In test mode a service file points the program at the service double: a sign-in code asked
// for through the channel reaches it, over TLS checked against the double's own CA.
TEST_F(ProgramTest, InTestModeAServiceFilePointsTheProgramAtTheDouble) {
    test::ServiceDouble service;
    ASSERT_TRUE(service.start());
    const fs::path service_file = work.path() / "double.json";
    test::write_all(service_file,
                    dump_compact(Json{{"base_url", service.base_url()}, {"ca_file", service.ca_file().string()}}));

    const std::vector<std::string> args{test_control_flag(),
                                        "--service=" + service_file.string()};
    Program program(args, work.path(), work.path() / "out");
    TestControl control;
    ASSERT_TRUE(connect(control, work.path() / "out"));
    auto started = control.run("account.send_code", Json{{"email", "program@example.com"}});
    ASSERT_TRUE(started.has_value()) << started.error();
    Json results;
    ASSERT_TRUE(test::eventually(
        [&] {
            auto read = control.run("account.send_code_results");
            if (read) results = *read;
            return read && !read->empty();
        },
        "the code request to end"));
    EXPECT_EQ(results, Json::array({nullptr}));
    const auto requests = service.requests_to("/api/v1/auth/email/send-code");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].json()["email"], "program@example.com");
    EXPECT_TRUE(service.last_code("program@example.com").has_value());

    (void)control.run("tray.click", Json{{"id", "quit"}});
    EXPECT_EQ(program.wait_exit(), std::optional<int>(0)) << test::read_all(work.path() / "out");
}

// A service file the program cannot use stops it before it serves anything, rather than
// leaving a test's requests to the build's own service.
TEST_F(ProgramTest, AServiceFileItCannotUseStopsTheProgram) {
    test::TempDir ca_dir;
    test::write_all(ca_dir.path() / "ca.pem", "-----BEGIN CERTIFICATE-----\n");
    const fs::path service_file = work.path() / "double.json";
    test::write_all(service_file, dump_compact(Json{{"base_url", "https://api.quillfen.example"},
                                                    {"ca_file", (ca_dir.path() / "ca.pem").string()}}));

    const std::vector<std::string> args{test_control_flag(),
                                        "--service=" + service_file.string()};
    Program program(args, work.path(), work.path() / "out");
    EXPECT_EQ(program.wait_exit(), std::optional<int>(101));
    EXPECT_NE(test::read_all(work.path() / "out")
                  .find("error while running Quillfen: service file " + service_file.string() +
                        ": base_url must name 127.0.0.1, [::1] or localhost, and nothing after the port"),
              std::string::npos)
        << test::read_all(work.path() / "out");
    EXPECT_FALSE(fs::exists(work.path() / "handover.json"));
}

}  // namespace
}  // namespace qf
