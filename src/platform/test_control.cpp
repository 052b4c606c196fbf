/*
 * Keeps named handlers in one locked map that add fills and run looks up, and writes the file that
 * tells a test the address and token.
 */
#include "platform/test_control.hpp"

#include "base/files.hpp"

namespace qf {

Status TestCommands::add(std::string name, Handler handler) {
    // An empty handler is refused here, since calling it in run would throw.
    if (name.empty() || !handler) return fail("a test command needs a name and a handler");
    auto commands = m_commands.lock();
    // Checked under the same lock as the insertion, so of two threads adding one name only the
    // first succeeds.
    if (commands->contains(name)) return fail("test command already added: " + name);
    commands->emplace(std::move(name), std::move(handler));
    return {};
}

Result<Json> TestCommands::run(std::string_view name, const Json& args) {
    Handler handler;
    {
        auto commands = m_commands.lock();
        auto it = commands->find(name);
        if (it == commands->end()) return fail("unknown test command: " + std::string(name));
        // Copied, so the call below needs nothing from the map once the lock is released.
        handler = it->second;
    }
    // Called without the lock held, so a command may add further commands.
    return handler(args);
}

std::vector<std::string> TestCommands::names() {
    std::vector<std::string> out;
    auto commands = m_commands.lock();
    // The map is ordered, so the names come out sorted.
    for (const auto& [name, handler] : *commands) out.push_back(name);
    return out;
}

Status write_test_control_handover(const std::filesystem::path& path, const TestControlHandover& handover) {
    Json value = {{"base_url", handover.base_url}, {"token", handover.token}};
    return write_file_atomic(path, dump_compact(value), PRIVATE_FILE_MODE);
}

}  // namespace qf
