/*
 * Adds named commands to a TestCommands table, so that a test can drive and read the program's
 * services through JSON. A call's arguments are checked by the small helpers first, and a bad one
 * becomes an error reply before a service is touched. The handlers keep references to the services
 * passed in, not copies, so those objects must outlive the commands. Adding stops at the first
 * name that fails, and that error goes to the caller.
 */
#include "program/test_commands.hpp"

#include "program/startup.hpp"
#include "round/round_state.hpp"
#include "state/history.hpp"
#include "base/text.hpp"
#include "platform/linux/hotkey.hpp"
#include "platform/linux/tray.hpp"
#include "platform/linux/url_opener.hpp"
#include "platform/test_control.hpp"

namespace qf {

namespace {

// The checks run in this order because the lookup by name needs an object that holds the key. With
// {"id": 5} the type check fails and the reply is: argument "id" must be a string.
Result<std::string> text_arg(const Json& args, const char* name) {
    if (!args.is_object() || !args.contains(name) || !args[name].is_string()) {
        return fail(std::string("argument \"") + name + "\" must be a string");
    }
    return args[name].get<std::string>();
}

Result<Hotkey> hotkey_arg(const Json& args) {
    return parse_hotkey_text(TRY(text_arg(args, "hotkey")));
}

// A command on one hotkey argument that changes something and replies null.
TestCommands::Handler on_hotkey(std::function<Status(const Hotkey&)> act) {
    // The handler owns `act`, since it runs long after this function has returned. An error from
    // `act` becomes the command's error; null is the reply to success.
    return [act = std::move(act)](const Json& args) -> Result<Json> {
        auto hotkey = TRY(hotkey_arg(args));
        TRY(act(hotkey));
        return Json(nullptr);
    };
}

}  // namespace

Status add_platform_test_commands(TestCommands& commands, InMemoryTray& tray, HotkeyService& hotkeys,
                                  DrivenHotkeyService* driver, RecordingUrlOpener& opener, LaunchLog& launches) {
    std::vector<std::pair<std::string, TestCommands::Handler>> table;
    table.emplace_back("tray.read", [&tray](const Json&) -> Result<Json> { return tray.describe(); });
    table.emplace_back("tray.click", [&tray](const Json& args) -> Result<Json> {
        auto id = TRY(text_arg(args, "id"));
        TRY(tray.click(id));
        return Json(nullptr);
    });
    if (driver) {
        // Capturing `keys` by reference binds to the service itself, not to this local name, so
        // the handlers stay valid after the block ends.
        DrivenHotkeyService& keys = *driver;
        table.emplace_back("hotkey.press", on_hotkey([&keys](const Hotkey& h) { return keys.press(h); }));
        table.emplace_back("hotkey.release", on_hotkey([&keys](const Hotkey& h) {
                               keys.release(h);
                               return Status{};
                           }));
        table.emplace_back("hotkey.take", on_hotkey([&keys](const Hotkey& h) {
                               keys.mark_taken(h);
                               return Status{};
                           }));
        table.emplace_back("hotkey.free", on_hotkey([&keys](const Hotkey& h) {
                               keys.clear_taken(h);
                               return Status{};
                           }));
    }
    // Outside the driver block because it asks the general service, which is there with either
    // keyboard.
    table.emplace_back("hotkey.registered", [&hotkeys](const Json& args) -> Result<Json> {
        auto hotkey = TRY(hotkey_arg(args));
        return Json(hotkeys.is_registered(hotkey));
    });
    table.emplace_back("opener.read", [&opener](const Json&) -> Result<Json> { return Json(opener.opened()); });
    table.emplace_back("startup.launches", [&launches](const Json&) -> Result<Json> {
        Json out = Json::array();
        // all() returns a vector by value, so a launch that arrives during the loop appears in the
        // next reply.
        for (const auto& launch : launches.all()) {
            Json args = Json::array();
            // Arguments and folders may hold bytes that are not UTF-8, which a JSON string cannot
            // carry.
            for (const auto& arg : launch.args) args.push_back(utf8_lossy(arg));
            out.push_back(Json{{"args", std::move(args)}, {"working_dir", utf8_lossy(launch.working_dir)}});
        }
        return out;
    });
    table.emplace_back("startup.facts", [](const Json&) -> Result<Json> {
        return Json{{"config_thread_stack_bytes", configuration_thread_stack_bytes()}};
    });
    // Bound by non-const reference so that the handler can be moved out of the table. Commands
    // added before a failure are not taken back here.
    for (auto& [name, handler] : table) {
        TRY(commands.add(name, std::move(handler)));
    }
    return {};
}

Status add_round_test_commands(TestCommands& commands, Guarded<RoundState>& round_state) {
    TRY(commands.add("round.read", [&round_state](const Json&) -> Result<Json> {
        // The guard is held until the reply is built, so its fields belong to one moment.
        auto state = round_state.lock();
        if (state.poisoned()) return fail("the round state's lock is poisoned");
        return Json{{"phase", std::string(phase_json(state->phase))},
                    {"detail", state->detail},
                    {"live", state->capture.has_value()},
                    {"round_id", state->round_id},
                    {"hud_generation", state->hud_generation}};
    }));
    return commands.add("history.read", [](const Json&) -> Result<Json> {
        Json out = Json::array();
        // Loaded anew on each call, so records added since the last one show up.
        for (const Record& record : load_history()) {
            out.push_back(Json{{"id", record.id}, {"at", record.at}, {"text", record.text}, {"written", record.written}});
        }
        return out;
    });
}

}  // namespace qf
