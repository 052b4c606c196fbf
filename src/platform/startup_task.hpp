#pragma once
// The system's startup tasks of an installed app package: the task that starts the
// program when the user signs in, read, enabled or disabled through the system.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/result.hpp"

namespace qf {

// Why a call about startup tasks failed, as far as the program acts on it.
enum class StartupTaskFailure {
    // The calling thread's process has no multithreaded apartment yet: once it joins the
    // process's one, the same call may succeed.
    NotInitialized,
    Other,
};

struct StartupTaskError {
    StartupTaskFailure kind = StartupTaskFailure::Other;
    std::string detail;  // the system's description and result code, for messages and the log

    bool operator==(const StartupTaskError&) const = default;
};

// The result code of a runtime-class lookup made on a thread whose process has no
// multithreaded apartment yet.
inline constexpr std::int32_t STARTUP_TASK_NOT_INITIALIZED = static_cast<std::int32_t>(0x800401F0);

// A failed system call as an implementation reports it: the result code gives the kind, the
// detail is "<description> (0x80070005)", or "0x80070005" alone without a description.
[[nodiscard]] StartupTaskError startup_task_error(std::int32_t code, std::string_view description);

// The answer of an operation that the system completes now or later, on any thread.
template <class T>
class AsyncAnswer {
public:
    using Outcome = Result<T, StartupTaskError>;

    // The first completion counts; later ones are ignored.
    void complete(Outcome outcome) {
        {
            auto slot = m_outcome.lock();
            if (*slot) return;
            *slot = std::move(outcome);
        }
        m_outcome.notify_all();
    }

    // Waits at most `limit`; none when the answer did not come in time.
    [[nodiscard]] std::optional<Outcome> wait_for(std::chrono::milliseconds limit) {
        auto slot = m_outcome.lock();
        if (!slot.wait_for(limit, [](const std::optional<Outcome>& outcome) { return outcome.has_value(); })) {
            return std::nullopt;
        }
        return *slot;
    }

private:
    Guarded<std::optional<Outcome>> m_outcome;
};

// The system's state numbers: 0 Disabled, 1 DisabledByUser, 2 Enabled, 3 DisabledByPolicy,
// 4 EnabledByPolicy; the system may give others.
class StartupTask {
public:
    virtual ~StartupTask() = default;
    [[nodiscard]] virtual Result<std::int32_t, StartupTaskError> state() = 0;
    [[nodiscard]] virtual Result<void, StartupTaskError> disable() = 0;
    // Asks the system to enable the task; the answer is the state it then has.
    [[nodiscard]] virtual Result<std::shared_ptr<AsyncAnswer<std::int32_t>>, StartupTaskError> request_enable() = 0;
};

class StartupTaskApi {
public:
    virtual ~StartupTaskApi() = default;
    // Looks up the startup-task runtime class (the implementation may cache it).
    [[nodiscard]] virtual Result<void, StartupTaskError> activate() = 0;
    // Gives the process a multithreaded apartment.
    virtual void increment_mta_usage() = 0;
    // The package's task of this id; the answer may be a null task.
    [[nodiscard]] virtual Result<std::shared_ptr<AsyncAnswer<std::shared_ptr<StartupTask>>>, StartupTaskError> get_task(
        std::string_view task_id) = 0;
};

}  // namespace qf
