#pragma once
// Renewing the stored session while the program runs: a thread of its own checks at start
// and then every six hours of wall-clock time (tested at fixed sleep steps); each check that
// finds a valid session, while no round is live, starts one renewal request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "account/session_store.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "state/app.hpp"

namespace qf {

// Six hours in 100 ns units of the wall clock.
inline constexpr std::int64_t SESSION_RENEWAL_PERIOD_FILETIME = 216'000'000'000;

struct SessionRenewalConfig {
    std::chrono::seconds sleep_step{600};
    std::int64_t period_filetime = SESSION_RENEWAL_PERIOD_FILETIME;
    const WallClock* clock = nullptr;  // none: the system's
    // Sleeps one step, or less when `stop` is requested. Empty: a real sleep.
    std::function<void(std::chrono::seconds, std::stop_token)> sleep;
};

// The schedule alone: `check` at once, then after every sleep step at which the period has
// passed since the last check (read afresh after it) or the clock reads earlier than that
// check. Returns only when `stop` is requested.
void run_renewal_schedule(const SessionRenewalConfig& config, std::stop_token stop,
                          const std::function<void()>& check);

// The thread's body: run_renewal_schedule with maybe_renew_session.
void session_renewal_thread(App& app, SessionRenewalConfig config = {}, std::stop_token stop = {});

// Starts the renewal thread for the rest of the process (setup calls it once). Fails with
// the system's text when no thread can be started.
[[nodiscard]] Status start_session_renewal(App& app, SessionRenewalConfig config = {});

// One check: while a round is in flight it only logs "session renewal deferred: a round is
// in flight"; with a valid stored session it starts renew_session_task without waiting.
void maybe_renew_session(App& app);

// One renewal request for `session`; the outcome is its effect and its log line: the new
// session replaces the stored one only while that still holds the old token (a new token
// that equals the old stores nothing); a refusal of the session ends it (when still
// stored) and opens the sign-in window; any other failure waits for the next check.
void renew_session_task(App& app, const Session& session);

}  // namespace qf
