#pragma once
// Start at login. A packaged install uses its startup task "QuillfenStartup"; a plain one
// (or one whose package identity is unreadable) the value "Quillfen" under the user's Run
// key. The system is the only truth: the state is read from it every time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "state/package.hpp"
#include "base/result.hpp"
#include "platform/registry.hpp"
#include "platform/startup_task.hpp"

namespace qf {

inline constexpr const char* STARTUP_TASK_ID = "QuillfenStartup";
inline constexpr const char* RUN_KEY_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* RUN_VALUE_NAME = "Quillfen";
inline constexpr const char* STARTUP_POLICY_TEXT = "startup is managed by a policy";
inline constexpr const char* STARTUP_DISABLED_BY_USER_TEXT = "turned off in the system startup settings";

enum class StartupTaskState : std::int32_t {
    Disabled = 0,
    DisabledByUser = 1,
    Enabled = 2,
    DisabledByPolicy = 3,
    EnabledByPolicy = 4,
};

// Fails with "unknown startup state <n>" outside 0 to 4.
[[nodiscard]] Result<StartupTaskState> startup_task_state_from(std::int32_t value);
[[nodiscard]] bool startup_task_state_is_on(StartupTaskState state);

enum class Autostart { Off, On };

// What a wish means for a state. Refused carries STARTUP_POLICY_TEXT.
enum class StartupOutcome { Unchanged, RequestEnable, Disable, DisabledByUser, Refused };
[[nodiscard]] StartupOutcome startup_outcome(StartupTaskState state, Autostart wanted);

// A failed startup-task change: the user turned the task off in the system's startup
// settings (only the user can turn it on there), or a message.
struct StartupError {
    enum class Kind { DisabledByUser, Message };
    Kind kind = Kind::Message;
    std::string text;

    bool operator==(const StartupError&) const = default;
};

struct StartupTaskConfig {
    // How long a wait for the system's answer may take before it fails, so that a caller on
    // the main thread is never frozen.
    std::chrono::milliseconds answer_limit{20'000};
};

// The task of STARTUP_TASK_ID. Errors: "startup task: <system error>", also for a timeout.
[[nodiscard]] Result<std::shared_ptr<StartupTask>> open_startup_task(StartupTaskApi& api,
                                                                     const StartupTaskConfig& config = {});
// Its state, checked.
[[nodiscard]] Result<StartupTaskState> query_startup_task_state(StartupTaskApi& api,
                                                                const StartupTaskConfig& config = {});
// Packaged installs only: enables or disables the task as wanted and checks the outcome.
[[nodiscard]] Result<void, StartupError> set_startup_task_enabled(StartupTaskApi& api, Autostart wanted,
                                                                  const StartupTaskConfig& config = {});

enum class InstallKind { Plain, Packaged };
// An unreadable package identity counts as a plain install.
[[nodiscard]] InstallKind install_kind_of(const PackageIdentity& identity);

struct AutostartServices {
    InstallKind install = InstallKind::Plain;  // Packaged only with a readable package identity
    Registry& registry;
    StartupTaskApi& startup_tasks;
    StartupTaskConfig config{};
};

// Whether autostart is on. Packaged: the task's state, queried on a short-lived thread;
// a state that cannot be read is logged ("startup task state unreadable: ...") and is off.
[[nodiscard]] bool read_startup_task_state(const AutostartServices& services);

// Whether the Run key holds the value, whatever its type or content.
[[nodiscard]] bool run_key_present(Registry& registry);

// The Run value's bytes: the executable's path in double quotes, UTF-16LE, NUL included.
[[nodiscard]] std::string run_value_data(const std::filesystem::path& executable);

// Plain installs: writes (On) or deletes (Off) the Run value. Errors: "cannot open the Run
// key", "registry error <code>", or the text of an unknown executable path. A failed delete
// counts as success when the value is gone.
[[nodiscard]] Status set_run_value(Registry& registry, Autostart wanted,
                                   const std::optional<std::filesystem::path>& executable);

}  // namespace qf
