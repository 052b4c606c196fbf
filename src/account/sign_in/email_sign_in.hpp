#pragma once
// Sign-in by a one-time code sent to an e-mail address, and the completion that every
// sign-in (e-mail, Google, Apple) ends with.

#include <string>
#include <string_view>

#include "account/errcode.hpp"
#include "account/session_store.hpp"
#include "base/result.hpp"
#include "state/app.hpp"

namespace qf {

// The `send_code` command: asks the service to e-mail a sign-in code to `email`. The error
// is the translated text for the page. Nothing is logged. Blocks for the request: run it
// on a thread of its own.
[[nodiscard]] Result<void, std::string> send_code(App& app, std::string_view email);

// The `sign_in` command: exchanges the address and the code for a session, stored with the
// address as typed, then complete_sign_in. A failure is logged as
// "email sign-in failed: code <code> http <status> <message>" and rejected with the
// translated text. Blocks for the request.
[[nodiscard]] Result<void, std::string> sign_in(App& app, std::string_view email, std::string_view code);

// The end of a sign-in: store_signed_in_session, then finish_sign_in.
[[nodiscard]] Result<void, AppError> complete_sign_in(App& app, const Session& session);

// The history-owner step and the store of the new session (record_history_owner).
[[nodiscard]] Result<void, AppError> store_signed_in_session(App& app, const Session& session);

// After the session is stored: closes the sign-in window, sets the phase idle, refreshes
// the tray's account rows, notifies the quota change and starts the microphone probe.
void finish_sign_in(App& app);

}  // namespace qf
