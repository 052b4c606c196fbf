/*
 * Runs each code request on its own thread and collects the outcomes for a second command to read.
 * Handles and results have separate locks, so a request that ends never waits for one being
 * started.
 */
#include "program/account_test_commands.hpp"

#include "account/sign_in/email_sign_in.hpp"
#include "platform/test_control.hpp"

namespace qf {

SignInCodeRequests::~SignInCodeRequests() {
    // The handles are taken out first, so no lock is held during the joins.
    std::vector<ThreadHandle> threads = m_threads.exchange({});
    for (ThreadHandle& thread : threads) (void)thread.join();
}

Status SignInCodeRequests::start(std::string email) {
    // The thread uses this object's members through `this`, so the object must outlive it; the
    // joins in the destructor see to that.
    auto thread = TRY(spawn_thread({}, [this, email = std::move(email)] {
        set_current_thread_name("test-send-code");
        auto sent = send_code(m_app, email);
        auto results = m_results.lock();
        results->push_back(sent ? Json(nullptr) : Json(sent.error()));
    }));
    auto threads = m_threads.lock();
    threads->push_back(std::move(thread));
    return {};
}

Status SignInCodeRequests::add_test_commands(TestCommands& commands) {
    TRY(commands.add("account.send_code", [this](const Json& args) -> Result<Json> {
        if (!args.is_object() || !args.contains("email") || !args["email"].is_string()) {
            return fail("argument \"email\" must be a string");
        }
        TRY(start(args["email"].get<std::string>()));
        return Json(nullptr);
    }));
    // Reading copies the results and leaves them in place, so a later call returns the earlier
    // ones again.
    return commands.add("account.send_code_results", [this](const Json&) -> Result<Json> {
        return Json(m_results.copy());
    });
}

}  // namespace qf
