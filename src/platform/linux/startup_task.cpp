/*
 * Both calls fail at once with the same error, so no task object is ever handed out.
 */
#include "platform/linux/startup_task.hpp"

namespace qf {

namespace {
StartupTaskError not_registered() {
    // The value exceeds INT32_MAX, so the cast makes it negative.
    return startup_task_error(static_cast<std::int32_t>(0x80040154), "Class not registered");
}
}  // namespace

Result<void, StartupTaskError> LinuxStartupTaskApi::activate() { return std::unexpected(not_registered()); }

Result<std::shared_ptr<AsyncAnswer<std::shared_ptr<StartupTask>>>, StartupTaskError> LinuxStartupTaskApi::get_task(
    std::string_view) {
    return std::unexpected(not_registered());
}

}  // namespace qf
