#pragma once
// Starting another program (the browser, xdg-open): by its argument list, never through a
// shell, and without any descriptor of ours beyond the standard three. Sockets opened by
// the libraries we use are not close-on-exec; a browser that kept the page server's
// listening socket or a page's connection would hold them open after we close them or end.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.hpp"

namespace qf {

// Starts argv[0] (searched on PATH unless it holds a "/") with `argv`; gives its process id.
[[nodiscard]] Result<pid_t> spawn_program(std::vector<std::string> argv);

// Waits for the program's end on a thread of its own, so it leaves no zombie. Without a
// thread it stays a zombie until we end: harmless, and better than blocking the caller.
void reap_in_background(pid_t pid);

}  // namespace qf
