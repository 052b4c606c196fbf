#pragma once
// The test-control commands of the account: a test asks the service for an e-mail sign-in
// code through the program, as the sign-in page does. Added only in the program's test mode.

#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "state/app.hpp"

namespace qf {

class TestCommands;

// "account.send_code" {"email"} starts send_code on a thread of its own and replies null at
// once (the channel's commands run on the main thread, which never waits for the network);
// "account.send_code_results" → what each request that has ended gave, in the order they
// ended: null when the service took it, else the error text the page would show.
//
// Made after the services the requests use and dropped before them: the destructor waits for
// the requests still running.
class SignInCodeRequests {
public:
    explicit SignInCodeRequests(const App& app) : m_app(app) {}
    ~SignInCodeRequests();
    SignInCodeRequests(const SignInCodeRequests&) = delete;
    SignInCodeRequests& operator=(const SignInCodeRequests&) = delete;

    [[nodiscard]] Status add_test_commands(TestCommands& commands);

private:
    [[nodiscard]] Status start(std::string email);

    App m_app;
    Guarded<std::vector<Json>> m_results;
    Guarded<std::vector<ThreadHandle>> m_threads;
};

}  // namespace qf
