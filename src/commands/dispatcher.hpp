#pragma once
// The one entry of every page's command: the name is looked up in the command table, the
// calling window must be one the command belongs to, the arguments are read by key, and
// the body runs now on the main thread, as a task, or on a thread of its own when it waits
// for the network or the browser.
//
// Replies: success resolves with JSON (null for a command that only acts); a failure
// rejects with one text, already translated into the UI language. No error code or
// technical text reaches a page: causes go to the log.

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/window_host.hpp"
#include "state/app.hpp"
#include "state/autostart.hpp"

namespace qf {

struct CommandRow;

// What the commands need beyond the application handle.
struct CommandServices {
    // Start at login, for set_autostart, autostart_state and the diagnostics.
    AutostartServices autostart;
};

// Called on the main thread for every invoke. False, without answering, for a name that is
// no command and for a command the calling window may not call (the host then answers as
// for an unknown name); true otherwise, the request being answered now or later. A message
// the host could not read as a call is refused like arguments that do not convert.
[[nodiscard]] bool invoke_handler(App& app, const CommandServices& services, InvokeRequest request);

}  // namespace qf
