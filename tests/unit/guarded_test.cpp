/*
 * Exercises a value that is reached through a lock guard and becomes poisoned when a guard is
 * released by a passing exception. The tests also cover exclusion between threads and waiting on a
 * condition with the guard held.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace qf {
namespace {

TEST(Guarded, ReleaseDuringUnwindPoisons) {
    Guarded<int> value(1);
    EXPECT_FALSE(value.lock().poisoned());
    try {
        // Declared inside the try block so that unwinding destroys it before the handler runs.
        auto guard = value.lock();
        *guard = 2;
        throw std::runtime_error("holder ends abnormally");
    } catch (const std::runtime_error&) {
    }
    auto guard = value.lock();
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, 2);  // the value stays reachable for paths that choose to go on
}

TEST(Guarded, GuardTakenInsideACatchBlockDoesNotPoison) {
    Guarded<int> value(0);
    try {
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
        // The exception counts as caught once the handler is entered, so this release is an
        // ordinary one.
        auto guard = value.lock();
        *guard = 1;
    }
    EXPECT_FALSE(value.is_poisoned());
}

TEST(Guarded, SerialisesWriters) {
    Guarded<long> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                auto held = counter.lock();
                ++*held;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Four threads add 10000 each; a lost update would leave less than 40000.
    EXPECT_EQ(counter.copy(), 40000);
}

TEST(Guarded, WaitReleasesTheLockUntilTheValueIsReady) {
    Guarded<int> value(0);
    std::thread setter([&] {
        // Taking the lock here proves the waiter released it.
        value.set(1);
        value.notify_all();
    });
    auto guard = value.lock();
    // The setter may finish before this thread locks, so the condition has to be tested before
    // sleeping, or the notification would be missed.
    guard.wait([](int v) { return v == 1; });
    EXPECT_EQ(*guard, 1);
    setter.join();
}

TEST(Guarded, WaitForGivesUpAndKeepsTheLock) {
    Guarded<int> value(0);
    auto guard = value.lock();
    EXPECT_FALSE(guard.wait_for(std::chrono::milliseconds(20), [](int v) { return v == 1; }));
    *guard = 2;  // still held
    // A zero timeout still succeeds because the condition already holds.
    EXPECT_TRUE(guard.wait_for(std::chrono::milliseconds(0), [](int v) { return v == 2; }));
}

TEST(Guarded, TestHookPoisons) {
    Guarded<int> value;
    value.poison_for_test();
    EXPECT_TRUE(value.lock().poisoned());
}

}  // namespace
}  // namespace qf
