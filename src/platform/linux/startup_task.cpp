#include "platform/linux/startup_task.hpp"

namespace qf {

namespace {
SystemError not_registered() { return SystemError{static_cast<std::int32_t>(0x80040154), "Class not registered"}; }
}  // namespace

Result<void, SystemError> LinuxStartupTaskApi::activate() { return std::unexpected(not_registered()); }

Result<std::shared_ptr<AsyncAnswer<std::shared_ptr<StartupTask>>>, SystemError> LinuxStartupTaskApi::get_task(
    std::string_view) {
    return std::unexpected(not_registered());
}

}  // namespace qf
