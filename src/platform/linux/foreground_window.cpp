/*
 * Gives fixed answers that need no desktop connection: no window, process id 0, and an error for
 * opening a process.
 */
#include "platform/linux/foreground_window.hpp"

namespace qf {

namespace {

// A process whose level cannot be read.
class UnknownLevelProcess final : public ProcessQuery {
public:
    std::optional<IntegrityLevel> integrity_level() override { return std::nullopt; }
};

}  // namespace

std::optional<WindowRef> NoForegroundWindow::foreground_window() { return std::nullopt; }

ProcessId NoForegroundWindow::window_process_id(WindowRef) { return 0; }

// Returns an object rather than null, so callers can ask for the level and get nullopt.
std::unique_ptr<ProcessQuery> NoForegroundWindow::current_process() { return std::make_unique<UnknownLevelProcess>(); }

Result<std::unique_ptr<ProcessQuery>> NoForegroundWindow::open_process(ProcessId) {
    return fail("processes cannot be queried here");
}

}  // namespace qf
