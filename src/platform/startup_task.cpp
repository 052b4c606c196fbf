/*
 * Turns a failed call's result code into the kind callers act on and a text that carries the code.
 */
#include "platform/startup_task.hpp"

#include <cstdio>

namespace qf {

StartupTaskError startup_task_error(std::int32_t code, std::string_view description) {
    char hex[16];
    // Unsigned, so a negative code prints as eight digits: -2147024891 gives 0x80070005.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    StartupTaskError error;
    error.kind = code == STARTUP_TASK_NOT_INITIALIZED ? StartupTaskFailure::NotInitialized : StartupTaskFailure::Other;
    error.detail = description.empty() ? std::string(hex) : std::string(description) + " (" + hex + ")";
    return error;
}

}  // namespace qf
