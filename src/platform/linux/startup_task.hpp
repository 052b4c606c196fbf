#pragma once
#include "platform/startup_task.hpp"

namespace qf {

// Linux has no startup tasks of app packages (and the program never runs packaged there):
// the runtime class is not registered.
class LinuxStartupTaskApi final : public StartupTaskApi {
public:
    Result<void, StartupTaskError> activate() override;
    void increment_mta_usage() override {}
    Result<std::shared_ptr<AsyncAnswer<std::shared_ptr<StartupTask>>>, StartupTaskError> get_task(
        std::string_view task_id) override;
};

}  // namespace qf
