#pragma once
// Records what account operations asked of the HUD, the round, the tray and the
// microphone probe; a test says whether a round is in flight or live.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_effects.hpp"
#include "base/guarded.hpp"

namespace qf::test {

class RecordingAccountEffects final : public AccountEffects {
public:
    void show_not_signed_in() override { record("phase not-signed-in"); }
    void show_idle() override { record("phase idle"); }
    void show_failed(std::string_view detail) override { record("phase failed " + std::string(detail)); }
    void refresh_tray_account_rows() override { record("tray account rows"); }
    void fit_tray_account_rows(SignedIn) override { record("tray account rows"); }
    void start_tray_quota_refresh(const Session& session) override { record("tray quota " + session.user_id); }
    void start_mic_probe() override { record("mic probe"); }
    bool round_in_flight() override { return in_flight.load(); }
    bool end_live_round() override {
        record("end live round");
        return round_live.exchange(false);
    }

    [[nodiscard]] std::vector<std::string> calls() { return m_calls.copy(); }
    void clear() { m_calls.set({}); }

    std::atomic<bool> in_flight{false};
    std::atomic<bool> round_live{false};

private:
    void record(std::string call) {
        auto calls = m_calls.lock();
        calls->push_back(std::move(call));
    }
    Guarded<std::vector<std::string>> m_calls;
};

}  // namespace qf::test
