/*
 * Spawns a program with both output streams appended to one file, follows it until it is reaped,
 * and posts JSON commands to it over HTTP. connect() takes the port and token from the handover
 * file and run() sends both with each command, so connect() must succeed first. m_exit keeps the
 * exit code, and both wait_exit() and the destructor use it to tell whether the pid is still
 * theirs.
 */
#include "support/program_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/page_client.hpp"
#include "support/subprocess.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace qf::test {

namespace fs = std::filesystem;

Program::Program(const std::vector<std::string>& args, const fs::path& folder, const fs::path& output,
                 const fs::path& executable) {
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so descriptor 1 must already be the output
    // file when 2 is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = ::posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, spawn_argv(argv).data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // After a failed spawn the pid is unspecified; -1 makes started() false and keeps the
    // destructor from signalling.
    if (rc != 0) m_pid = -1;
}

Program::~Program() {
    if (m_pid > 0 && !m_exit) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

void Program::send_signal(int signal) const { ::kill(m_pid, signal); }

std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
    (void)eventually(
        [&] {
            int status = 0;
            // WNOHANG gives 0 while the program runs, so the poll goes on. An exit with 3 stores
            // 3, a death by SIGKILL stores -1; later calls skip waitpid, as a child can be reaped
            // only once.
            if (!m_exit && ::waitpid(m_pid, &status, WNOHANG) == m_pid) m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return m_exit.has_value();
        },
        "the program to end", limit);
    return m_exit;
}

bool TestControl::connect(const fs::path& handover) {
    if (!eventually([&] { return fs::exists(handover); }, "the handover file")) return false;
    auto parsed = parse_json(read_all(handover));
    if (!parsed) return false;
    const std::string base = (*parsed)["base_url"].get<std::string>();  // http://127.0.0.1:PORT
    m_port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    m_token = (*parsed)["token"].get<std::string>();
    return true;
}

Result<Json> TestControl::run(const std::string& command, const Json& args) {
    const std::string body = dump_compact(Json{{"command", command}, {"args", args}});
    const std::string host = "127.0.0.1:" + std::to_string(m_port);
    auto answer = http_exchange(m_port, "POST /_qf/test HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                                            m_token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                                m_read_limit);
    auto reply = parse_json(answer.body);
    if (answer.status != 200 || !reply) return fail("HTTP " + std::to_string(answer.status) + ": " + answer.body);
    if (!(*reply)["ok"].get<bool>()) return fail((*reply)["error"].get<std::string>());
    return (*reply)["value"];
}

}  // namespace qf::test
