#pragma once
// Records what account operations asked of the HUD and the tray.

#include <string>
#include <vector>

#include "account/account_effects.hpp"
#include "base/guarded.hpp"

namespace qf::test {

class RecordingAccountEffects final : public AccountEffects {
public:
    void show_not_signed_in() override { m_calls.lock()->push_back("phase not-signed-in"); }
    void refresh_tray_account_rows() override { m_calls.lock()->push_back("tray account rows"); }
    [[nodiscard]] std::vector<std::string> calls() { return *m_calls.lock(); }

private:
    Guarded<std::vector<std::string>> m_calls;
};

}  // namespace qf::test
