/*
 * Takes the account off this computer in an order where the session's deletion decides the
 * outcome. Until it succeeds, no account data is cleared; after it, failures are logged and the
 * rest still runs. A shared counter lets the program's end wait for calls in progress.
 */
#include "account/sign_out.hpp"

#include "account/account_effects.hpp"
#include "account/pending_redemptions.hpp"
#include "account/quota.hpp"
#include "account/session_store.hpp"
#include "base/no_destructor.hpp"
#include "base/thread_count.hpp"
#include "state/history.hpp"
#include "state/history_owner.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"
#include "state/windows.hpp"

namespace qf {

namespace {

// Never destroyed: a sign-out still running as the process exits counts itself out.
ThreadCount& running_sign_outs() {
    static NoDestructor<ThreadCount> running;
    return *running;
}

}  // namespace

bool wait_for_sign_outs(std::chrono::milliseconds limit) { return running_sign_outs().wait_for_none(limit); }

Result<void, std::string> sign_out_session(App& app) {
    // Declared first and so destroyed last: the count drops only when all the work below is done.
    const ThreadCount::Entry counted(running_sign_outs());
    const bool ended_round = app.account_effects.end_live_round();
    if (auto removed = remove_session_locked(app.credentials); !removed) {
        log_line("session not deleted on sign-out: " + removed.error());
        const std::string text = t("error.signout_credential_store");
        if (ended_round) app.account_effects.show_failed(text);
        return fail(text);
    }
    clear_pending_redemptions();
    clear_quota_state();
    app.account_effects.refresh_tray_account_rows();
    Status cleared = clear_history_file();
    // The marker goes only after the history is cleared, so texts that stay behind keep their
    // owner's name.
    if (cleared) cleared = forget_history_owner();
    if (!cleared) log_line("history not cleared on sign-out: " + cleared.error());
    dispatch_settings_event(app, PageEvent::HistoryChanged);
    app.account_effects.show_not_signed_in();
    return {};
}

}  // namespace qf
