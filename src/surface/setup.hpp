#pragma once
// The setup step: what runs once, on the main thread, when the event loop is ready. It logs
// the version, route and package lines, makes the hidden HUD window, builds the tray,
// registers the talk key, re-saves settings.json, applies the history retention and starts
// its thread, adopts the history owner, logs an expired stored session, starts the session
// renewal thread, and opens the sign-in window or refreshes the quota and probes the
// microphone.
//
// Only a HUD window or a tray that cannot be built fails it (and so stops the program), and
// a process-life thread that cannot be started; every other step logs its failure and the
// step after it runs.

#include <chrono>
#include <functional>
#include <stop_token>

#include "account/session_renewal.hpp"
#include "base/result.hpp"
#include "platform/window_host.hpp"
#include "state/app.hpp"
#include "state/history.hpp"

namespace qf {

struct SetupConfig {
    // Starts a thread for the rest of the process with `body`. Empty: a thread that
    // stop_process_threads stops and joins. Fails with the system's text.
    std::function<Status(std::function<void(std::stop_token)> body)> start_thread;
    HistoryRetentionConfig retention;
    SessionRenewalConfig renewal;
    // How long a talk key that could not be registered at start stays on the HUD.
    std::chrono::milliseconds hotkey_failure_hold{8000};
};

// The hidden, undecorated, always-on-top HUD window that never takes the focus.
[[nodiscard]] WindowOptions hud_window_options();

// Registers the current talk key at start. A protected key is only logged (the text of
// "hotkey.protected") and stays unregistered. A refused one is logged ("hotkey
// registration failed: <cause>"), its message ("hotkey.taken_at_start" when another program
// holds it, else "hotkey.unusable_at_start", naming the key that was tried) kept for the
// talk-key status and shown on the HUD for `hold`, and the settings window opens at its
// talk-key section. Nothing is retried.
void register_talk_key_at_start(App& app, std::chrono::milliseconds hold);

[[nodiscard]] Status setup_app(App& app, const SetupConfig& config = {});

// At the program's end: stops the threads setup started for the rest of the process and
// waits for them (each ends within its own calls' limits).
void stop_process_threads();

}  // namespace qf
