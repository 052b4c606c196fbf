#pragma once
// Waiting in a test for what another thread or process does: the condition is polled until
// it holds, so a fast machine goes on at once and a loaded one gets all the time it needs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

namespace qf::test {

// Far beyond what any wait takes on a loaded machine: reaching it means the thing never came.
inline constexpr std::chrono::milliseconds EVENTUALLY_DEADLINE{30'000};

// Polls `condition` (first at once, then at growing intervals of up to 20 ms) until it holds
// or `deadline` has passed, and looks once more at the end. The failure names what was
// awaited: ASSERT_TRUE(eventually([&] { return done(); }, "the upload to finish")).
template <class Condition>
[[nodiscard]] ::testing::AssertionResult eventually(Condition&& condition, std::string_view awaited,
                                                     std::chrono::milliseconds deadline = EVENTUALLY_DEADLINE) {
    const auto give_up = std::chrono::steady_clock::now() + deadline;
    std::chrono::milliseconds pause{1};
    while (std::chrono::steady_clock::now() < give_up) {
        if (condition()) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds{20});
    }
    if (condition()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "gave up after " << deadline.count() << " ms waiting for " << awaited;
}

}  // namespace qf::test
