#include "platform/startup_task.hpp"

#include <cstdio>

namespace qf {

std::string system_error_text(const SystemError& error) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error.code));
    if (error.description.empty()) return code;
    return error.description + " (" + code + ")";
}

}  // namespace qf
