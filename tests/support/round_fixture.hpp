#pragma once
// A signed-in account with a known recording limit on a FakeApp with a HUD window, for tests
// of the round from the key to the paste. Every round ends, and every finishing task with it,
// before the application goes.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "account/session_store.hpp"
#include "round/round_control.hpp"
#include "round/round_state.hpp"
#include "support/fake_app.hpp"
#include "support/test_support.hpp"

namespace qf::test {

// A session that stays valid for decades.
[[nodiscard]] Session lasting_session(std::string token = "token-1", std::string user_id = "user-1");

// Every timing an hour: a test shortens the ones it waits for.
[[nodiscard]] RoundConfig patient_round_config();

class RoundFixture {
public:
    RoundFixture();
    ~RoundFixture();
    RoundFixture(const RoundFixture&) = delete;
    RoundFixture& operator=(const RoundFixture&) = delete;

    ScopedAppData app_data;
    FakeApp fake;
    Session session = lasting_session();
    RoundConfig config = patient_round_config();

    [[nodiscard]] App& app() { return fake.app; }
    [[nodiscard]] Phase phase();
    [[nodiscard]] std::string detail();
    [[nodiscard]] bool live();
    [[nodiscard]] std::uint64_t round_id();
    [[nodiscard]] bool hud_visible();
    // Waits until the phase is `expected`.
    [[nodiscard]] ::testing::AssertionResult wait_for_phase(Phase expected);
};

}  // namespace qf::test
