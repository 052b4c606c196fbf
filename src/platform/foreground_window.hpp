#pragma once
// The window that has the keyboard focus, the process behind it, and how privileged a
// process is.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"

namespace qf {

// A top-level window, as the system names it.
struct WindowRef {
    std::uint64_t value = 0;
    bool operator==(const WindowRef&) const = default;
};

// A process id; 0 names no process.
using ProcessId = std::uint32_t;

// The relative identifier of a process token's mandatory integrity label; higher means more
// privileged.
using IntegrityLevel = std::uint32_t;

// A process opened for queries; closed when dropped.
class ProcessQuery {
public:
    virtual ~ProcessQuery() = default;
    // None when the level cannot be read.
    [[nodiscard]] virtual std::optional<IntegrityLevel> integrity_level() = 0;
};

class ForegroundWindow {
public:
    virtual ~ForegroundWindow() = default;

    // The window that has the keyboard focus, or none.
    [[nodiscard]] virtual std::optional<WindowRef> foreground_window() = 0;
    // The id of the process that made the window; 0 when unknown.
    [[nodiscard]] virtual ProcessId window_process_id(WindowRef window) = 0;
    // This program's own process.
    [[nodiscard]] virtual std::unique_ptr<ProcessQuery> current_process() = 0;
    // Opens another process with the least rights that let its level be read; fails with
    // the system's text.
    [[nodiscard]] virtual Result<std::unique_ptr<ProcessQuery>> open_process(ProcessId process) = 0;
};

}  // namespace qf
