/*
 * Calls fail at two levels: at once, through the returned Result, or later, through the
 * AsyncAnswer it carries. A test sets the fields of the API object; get_task then hands out a task
 * that reads and changes those same fields, so tasks from one API share their state. The
 * completion setting decides when both kinds of answer arrive.
 */
#include "platform/fake/startup_task.hpp"

#include <stdexcept>
#include <thread>

namespace qf {

namespace {

template <class T>
std::shared_ptr<AsyncAnswer<T>> answer(FakeCompletion completion, std::chrono::milliseconds delay,
                                       typename AsyncAnswer<T>::Outcome outcome) {
    auto pending = std::make_shared<AsyncAnswer<T>>();
    switch (completion) {
        case FakeCompletion::Now:
            pending->complete(std::move(outcome));
            break;
        case FakeCompletion::Later:
            // The detached thread owns a share of the answer and its own outcome, so the caller
            // may drop the answer before the delay ends. The lambda is mutable so that the outcome
            // can be moved out.
            std::thread([pending, delay, outcome = std::move(outcome)]() mutable {
                std::this_thread::sleep_for(delay);
                pending->complete(std::move(outcome));
            }).detach();
            break;
        // The answer is returned but never completed, which lets a test exercise a caller's
        // handling of an endless wait.
        case FakeCompletion::Never:
            break;
    }
    return pending;
}

}  // namespace

class FakeStartupTaskApi::Task final : public StartupTask {
public:
    // Holds a plain reference, so the API object must outlive its tasks.
    explicit Task(FakeStartupTaskApi& api) : m_api(api) {}

    Result<std::int32_t, StartupTaskError> state() override {
        ++m_api.state_reads;
        if (m_api.state_failure) return std::unexpected(*m_api.state_failure);
        return m_api.state;
    }
    Result<void, StartupTaskError> disable() override {
        ++m_api.disables;
        // A failed disable leaves the state as it was.
        if (m_api.disable_failure) return std::unexpected(*m_api.disable_failure);
        m_api.state = 0;
        return {};
    }
    Result<std::shared_ptr<AsyncAnswer<std::int32_t>>, StartupTaskError> request_enable() override {
        ++m_api.enable_requests;
        if (m_api.request_enable_failure) return std::unexpected(*m_api.request_enable_failure);
        AsyncAnswer<std::int32_t>::Outcome outcome = m_api.state_after_enable;
        if (m_api.enable_answer_failure) {
            outcome = std::unexpected(*m_api.enable_answer_failure);
        } else {
            // The state changes right away, even when the answer comes later or never; a failing
            // answer leaves it unchanged.
            m_api.state = m_api.state_after_enable;
        }
        return answer<std::int32_t>(m_api.completion, m_api.later_delay, std::move(outcome));
    }

private:
    FakeStartupTaskApi& m_api;
};

Result<void, StartupTaskError> FakeStartupTaskApi::activate() {
    ++activations;
    // Failures are used up one per call, and once the list is empty activation succeeds.
    if (activation_failures.empty()) return {};
    StartupTaskError e = activation_failures.front();
    activation_failures.pop_front();
    return std::unexpected(e);
}

Result<std::shared_ptr<AsyncAnswer<std::shared_ptr<StartupTask>>>, StartupTaskError> FakeStartupTaskApi::get_task(
    std::string_view task_id) {
    ++task_lookups;
    // The id and thread are noted before any failure, so a test can check them even when the
    // lookup throws.
    last_task_id = task_id;
    lookup_thread = std::this_thread::get_id();
    if (throw_in_get_task) throw std::runtime_error("startup task lookup ended abnormally");
    if (get_task_failure) return std::unexpected(*get_task_failure);
    AsyncAnswer<std::shared_ptr<StartupTask>>::Outcome outcome =
        null_task ? std::shared_ptr<StartupTask>() : std::make_shared<Task>(*this);
    if (task_answer_failure) outcome = std::unexpected(*task_answer_failure);
    return answer<std::shared_ptr<StartupTask>>(completion, later_delay, std::move(outcome));
}

}  // namespace qf
