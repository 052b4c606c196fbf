#pragma once
// The bridge script the page host puts before every page's own scripts.

#include <string_view>

namespace qf {

// Defines window.__QUILLFEN__.core.invoke(command, args) -> Promise over the window's
// WebSocket, and carries out the core's messages: the three DOM events, a new location
// hash, focus and close. Pages get nothing else of the host.
[[nodiscard]] std::string_view page_bridge_script();

}  // namespace qf
