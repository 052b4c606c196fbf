#include "surface/tray_quota.hpp"

#include "account/session_end.hpp"
#include "account/stats.hpp"
#include "base/guarded.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"
#include "state/windows.hpp"
#include "surface/tray.hpp"

namespace qf {

namespace {

struct RefreshGenerations {
    std::uint64_t started = 0;  // the number of the latest refresh to start
    std::uint64_t applied = 0;  // the latest one allowed to write (or the retirement mark)
};
// Poisoned or not, it is used: the numbers stay consistent under either.
Guarded<RefreshGenerations> REFRESH_GENERATIONS;

std::uint64_t begin_refresh() {
    auto generations = REFRESH_GENERATIONS.lock();
    return ++generations->started;
}

// Makes `generation` the latest applied refresh unless a later one got there first.
bool claim(std::uint64_t generation) {
    auto held = REFRESH_GENERATIONS.lock();
    if (generation <= held->applied) return false;
    held->applied = generation;
    return true;
}

bool still_latest(std::uint64_t generation) {
    auto generations = REFRESH_GENERATIONS.lock();
    return generations->applied == generation;
}

// Claims the generation while the stored session is still the account of `asked_with`.
bool claim_for_account(CredentialStore& store, const Session& asked_with, std::uint64_t generation) {
    auto session_guard = SESSION_LOCK.lock();
    return stored_session_is_account_of(store, asked_with) && claim(generation);
}

}  // namespace

std::string tray_quota_text(const Quota& quota) {
    if (quota.credits_unlimited) return t("tray.quota_unlimited");
    const std::string remaining = fill_placeholder(t("tray.quota_value"), "remaining",
                                                   std::to_string(quota.credits_remaining));
    return fill_placeholder(remaining, "total", std::to_string(quota.credits_total));
}

void update_tray_quota(App app, Session session) {
    const std::uint64_t generation = begin_refresh();
    auto stats = fetch_stats(app.api, session);
    const auto write_row = [&app, generation](const std::string& text) {
        set_tray_quota_text_if(app, text, [generation] { return still_latest(generation); });
    };
    if (stats) {
        if (!apply_stats(app.credentials, session, *stats, QuotaStateWrite::Update,
                         [generation] { return claim(generation); })) {
            return;
        }
        write_row(tray_quota_text(*stats));
        return;
    }
    if (stats.error().kind != ErrorKind::Reauthenticate) {
        if (claim_for_account(app.credentials, session, generation)) write_row(t("tray.quota_unknown"));
        return;
    }
    // The account rows that end_session refreshes show the signed-out text.
    if (!end_session(app.credentials, app.account_effects, session.session_token)) return;
    log_line("stats: session ended (code " + std::to_string(stats.error().code) + ")");
    show_signin_window(app);
}

void retire_tray_quota_refreshes() {
    auto held = REFRESH_GENERATIONS.lock();
    held->applied = ++held->started;
}

void reset_tray_quota_for_test() {
    REFRESH_GENERATIONS.set(RefreshGenerations{});
    REFRESH_GENERATIONS.clear_poison_for_test();
}

}  // namespace qf
