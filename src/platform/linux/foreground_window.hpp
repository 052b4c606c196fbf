#pragma once
// The foreground window on this platform. There is no desktop connection here yet, and no
// integrity levels: there is never a foreground window, so the paste's check is skipped.

#include "platform/foreground_window.hpp"

namespace qf {

class NoForegroundWindow final : public ForegroundWindow {
public:
    std::optional<WindowRef> foreground_window() override;
    ProcessId window_process_id(WindowRef window) override;
    std::unique_ptr<ProcessQuery> current_process() override;
    Result<std::unique_ptr<ProcessQuery>> open_process(ProcessId process) override;
};

}  // namespace qf
