#pragma once
// The system's startup tasks of an installed app package: the task that starts the
// program when the user signs in, read, enabled or disabled through the system.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qf {

// A failed system call: its result code and the system's description of it (may be empty).
struct SystemError {
    std::int32_t code = 0;
    std::string description;

    bool operator==(const SystemError&) const = default;
};

// "<description> (0x80070005)", or "0x80070005" alone when the system has no description.
[[nodiscard]] std::string system_error_text(const SystemError& error);

// The answer of an operation that the system completes now or later, on any thread.
template <class T>
class AsyncAnswer {
public:
    using Outcome = Result<T, SystemError>;

    // The first completion counts; later ones are ignored.
    void complete(Outcome outcome) {
        {
            std::lock_guard lock(m_mutex);
            if (m_outcome) return;
            m_outcome = std::move(outcome);
        }
        m_done.notify_all();
    }

    // Waits at most `limit`; none when the answer did not come in time.
    [[nodiscard]] std::optional<Outcome> wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        if (!m_done.wait_for(lock, limit, [this] { return m_outcome.has_value(); })) return std::nullopt;
        return m_outcome;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::optional<Outcome> m_outcome;
};

// The system's state numbers: 0 Disabled, 1 DisabledByUser, 2 Enabled, 3 DisabledByPolicy,
// 4 EnabledByPolicy; the system may give others.
class StartupTask {
public:
    virtual ~StartupTask() = default;
    [[nodiscard]] virtual Result<std::int32_t, SystemError> state() = 0;
    [[nodiscard]] virtual Result<void, SystemError> disable() = 0;
    // Asks the system to enable the task; the answer is the state it then has.
    [[nodiscard]] virtual Result<std::shared_ptr<AsyncAnswer<std::int32_t>>, SystemError> request_enable() = 0;
};

// The result code of a runtime-class lookup made on a thread whose process has no
// multithreaded apartment yet.
inline constexpr std::int32_t STARTUP_TASK_NOT_INITIALIZED = static_cast<std::int32_t>(0x800401F0);

class StartupTaskApi {
public:
    virtual ~StartupTaskApi() = default;
    // Looks up the startup-task runtime class (the implementation may cache it).
    [[nodiscard]] virtual Result<void, SystemError> activate() = 0;
    // Gives the process a multithreaded apartment.
    virtual void increment_mta_usage() = 0;
    // The package's task of this id; the answer may be a null task.
    [[nodiscard]] virtual Result<std::shared_ptr<AsyncAnswer<std::shared_ptr<StartupTask>>>, SystemError> get_task(
        std::string_view task_id) = 0;
};

}  // namespace qf
