#pragma once
// A scripted startup-task service: any state number, answers now, later from another thread
// or never, and a failure for each call. Set the script before the calls; the counters may be
// read at any time.

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "platform/startup_task.hpp"

namespace qf {

enum class FakeCompletion { Now, Later, Never };

class FakeStartupTaskApi final : public StartupTaskApi {
public:
    std::int32_t state = 0;               // what the task's state reads
    std::int32_t state_after_enable = 2;  // the answer to an enable request (also the new state)
    FakeCompletion completion = FakeCompletion::Now;  // for the task lookup and the enable request
    std::chrono::milliseconds later_delay{5};

    std::deque<StartupTaskError> activation_failures;  // one per activation, then success
    std::optional<StartupTaskError> get_task_failure;  // the lookup call fails
    std::optional<StartupTaskError> task_answer_failure;  // the lookup answers with a failure
    bool null_task = false;                          // the lookup answers with no task
    bool throw_in_get_task = false;                  // the lookup ends abnormally
    std::optional<StartupTaskError> state_failure;
    std::optional<StartupTaskError> disable_failure;
    std::optional<StartupTaskError> request_enable_failure;  // the request call fails
    std::optional<StartupTaskError> enable_answer_failure;   // the request answers with a failure

    std::atomic<int> activations{0};
    std::atomic<int> mta_increments{0};
    std::atomic<int> task_lookups{0};
    std::atomic<int> state_reads{0};
    std::atomic<int> disables{0};
    std::atomic<int> enable_requests{0};
    std::string last_task_id;
    std::thread::id lookup_thread;  // the thread of the last lookup

    Result<void, StartupTaskError> activate() override;
    void increment_mta_usage() override { ++mta_increments; }
    Result<std::shared_ptr<AsyncAnswer<std::shared_ptr<StartupTask>>>, StartupTaskError> get_task(
        std::string_view task_id) override;

private:
    class Task;
};

}  // namespace qf
