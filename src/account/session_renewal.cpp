/*
 * Keeps the stored session fresh: a schedule loop measures wall-clock time and calls a check, the
 * check hands a copy of the valid session to a blocking task, and the task makes the request and
 * deals with its outcome. The loop never learns that outcome, so a deferred or failed renewal
 * waits for the next period. Since the stored session may change during the request, both the
 * replacement and the ending compare its token with the one sent.
 */
#include "account/session_renewal.hpp"

#include <condition_variable>
#include <mutex>

#include "account/account_effects.hpp"
#include "account/api.hpp"
#include "account/payloads.hpp"
#include "account/session_end.hpp"
#include "base/task_runtime.hpp"
#include "base/thread.hpp"
#include "state/log.hpp"
#include "state/windows.hpp"

namespace qf {

namespace {

void real_sleep(std::chrono::seconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing notifies the variable: only the time or a stop request ends the wait.
    woken.wait_for(lock, stop, duration, [] { return false; });
}

Result<Session, AppError> request_renewal(const Api& api, const Session& session) {
    auto client = api.http_client();
    if (!client) return fail(transport_error(client.error()));
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = api.url("/api/v1/auth/refresh");
    request.headers = signed_in_headers(session);
    request.json_body = "{}";
    auto reply = (*client)->send(request);
    if (!reply) return fail(transport_error("refresh: " + reply.error().message));
    RefreshData data = TRY(read_envelope(*reply, "refresh", read_refresh_data));
    return std::move(data.session);
}

}  // namespace

void run_renewal_schedule(const SessionRenewalConfig& config, std::stop_token stop,
                          const std::function<void()>& check) {
    const WallClock& clock = config.clock ? *config.clock : system_wall_clock();
    std::int64_t last_check = clock.now_filetime();
    check();
    for (;;) {
        for (;;) {
            if (config.sleep) {
                config.sleep(config.sleep_step, stop);
            } else {
                real_sleep(config.sleep_step, stop);
            }
            // Tested before the clock, so a stop request that cut the sleep short does not lead to
            // another check.
            if (stop.stop_requested()) return;
            const std::int64_t now = clock.now_filetime();
            // Six hours are 36 steps of 600 seconds. After the clock is set back, the difference
            // would stay too small until it had caught up with last_check, so an earlier reading
            // ends the wait too.
            if (now < last_check || now - last_check >= config.period_filetime) break;
        }
        last_check = clock.now_filetime();
        check();
    }
}

void session_renewal_thread(App& app, SessionRenewalConfig config, std::stop_token stop) {
    run_renewal_schedule(config, stop, [&app] { maybe_renew_session(app); });
}

Status start_session_renewal(App& app, SessionRenewalConfig config) {
    // The thread is detached and may outlive the caller's objects, so it holds its own copies of
    // app and config.
    auto thread = spawn_thread({}, [app, config = std::move(config)]() mutable {
        set_current_thread_name("session-renew");
        // No stop token is passed: a stop can never be requested on the default one, so the
        // schedule runs until the process ends.
        session_renewal_thread(app, config);
    });
    if (!thread) return fail(thread.error());
    thread->detach();
    return {};
}

void maybe_renew_session(App& app) {
    if (app.account_effects.round_in_flight()) {
        log_line("session renewal deferred: a round is in flight");
        return;
    }
    auto session = load_valid_session(app.credentials);
    if (!session) return;
    // The request is network work: it gets a thread of its own, not the task pool.
    auto started = app.runtime.spawn_blocking([app, session = *session]() mutable {
        renew_session_task(app, session);
    });
    if (!started) log_line("session renewal not started: " + started.error());
}

void renew_session_task(App& app, const Session& session) {
    auto renewed = request_renewal(app.api, session);
    if (renewed) {
        Session fresh = std::move(*renewed);
        // A reply without these fields keeps what the old session held, so that a renewal does not
        // blank them.
        if (fresh.email.empty()) fresh.email = session.email;
        if (fresh.user_id.empty()) fresh.user_id = session.user_id;
        if (fresh.session_token == session.session_token) return;
        auto replaced = replace_session_if_token(app.credentials, session.session_token, fresh);
        if (!replaced) {
            renewed = fail(error_with_key("error.credential_store", replaced.error()));
        } else {
            if (*replaced) log_line("session renewed; now valid until " + std::to_string(fresh.expires_at));
            return;
        }
    }
    const AppError& error = renewed.error();
    if (error.kind != ErrorKind::Reauthenticate) {
        log_line("session renewal failed, will retry: code " + std::to_string(error.code) + " status " +
                 std::to_string(error.status));
        return;
    }
    // False when another session, or none, is stored by now; the refusal then concerns a token no
    // longer in use, and no window opens.
    if (end_session(app.credentials, app.account_effects, session.session_token)) {
        log_line("session renewal: session ended (code " + std::to_string(error.code) + ")");
        show_signin_window(app);
    }
}

}  // namespace qf
