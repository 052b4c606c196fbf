#pragma once
// The test-control channel's named commands. Browser tests drive the running program
// through them: open a window's page, click a menu id, press the talk key, read a model.
//
// The channel exists only when the program starts with its test flag; start-up then makes
// one TestCommands, hands it to the window host (which serves it, guarded by a token of
// its own) and to each module that adds commands. Without the flag nothing is added and
// nothing is served.
//
// Names are an area and a verb joined by a point: "page.open", "tray.click",
// "hotkey.press". Arguments and replies are JSON.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace qf {

class TestCommands {
public:
    // Runs on the main thread. Replies with any JSON value, or fails with a text.
    using Handler = std::function<Result<Json>(const Json& args)>;

    // Adds a command; a name that is already taken is refused.
    [[nodiscard]] Status add(std::string name, Handler handler);

    // Runs the named command on the calling thread (the channel calls it on the main
    // thread). Fails with "unknown test command: NAME" when no command has that name.
    [[nodiscard]] Result<Json> run(std::string_view name, const Json& args);

    [[nodiscard]] std::vector<std::string> names();

private:
    Guarded<std::map<std::string, Handler, std::less<>>> m_commands;
};

// What a test needs to reach the channel: the host's base address and the channel's token.
struct TestControlHandover {
    std::string base_url;  // "http://127.0.0.1:PORT"
    std::string token;
};

// Writes the handover as one JSON object {"base_url", "token"} to `path`, private to the
// user (0600), atomically, so a test that sees the file sees all of it.
[[nodiscard]] Status write_test_control_handover(const std::filesystem::path& path,
                                                 const TestControlHandover& handover);

}  // namespace qf
