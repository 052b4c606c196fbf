#pragma once
// One running instance per user: a later launch hands its argument list and working
// folder to the running instance and ends.

#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qf {

struct Launch {
    std::vector<std::string> args;  // program path first
    std::string working_dir;        // empty when the system could not tell
    bool operator==(const Launch&) const = default;
};

enum class InstanceRole {
    Running,     // this process is the running instance
    HandedOver,  // another instance runs and has this launch now
};

// Gets a later launch, on the main thread.
using LaunchHandler = std::function<void(Launch)>;

class SingleInstance {
public:
    virtual ~SingleInstance() = default;
    // Becomes the running instance, whose handler then gets every later launch, or hands
    // `self` to the instance that runs already. Fails when neither can be done.
    [[nodiscard]] virtual Result<InstanceRole> start(const Launch& self, LaunchHandler handler) = 0;
};

}  // namespace qf
