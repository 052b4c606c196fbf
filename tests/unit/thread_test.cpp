/*
 * Checks that spawned threads get the requested stack size, and that a failed start and an escaped
 * exception both reach the caller as errors, from spawn_thread and from join.
 */
#include "base/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace qf {
namespace {

TEST(Thread, RunsWithTheRequestedStackSize) {
    // A plain variable is enough, because join orders the thread's write before the read below.
    std::size_t seen = 0;
    auto handle = spawn_thread({8 * 1024 * 1024}, [&] { seen = current_thread_stack_size(); });
    ASSERT_TRUE(handle.has_value()) << handle.error();
    ASSERT_TRUE(handle->join().has_value());
    EXPECT_EQ(seen, 8u * 1024 * 1024);
}

TEST(Thread, EscapedExceptionIsAPanicText) {
    auto handle = spawn_thread({}, [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(handle.has_value());
    auto joined = handle->join();
    ASSERT_FALSE(joined.has_value());
    // The text is fixed; the exception's own "boom" is not passed on.
    EXPECT_EQ(joined.error(), "thread panicked");
}

TEST(Thread, SpawnFailureHookFailsTheNextSpawn) {
    fail_next_thread_spawns_for_test(1);
    std::atomic<bool> ran{false};
    auto failed = spawn_thread({}, [&] { ran = true; });
    EXPECT_FALSE(failed.has_value());
    // The hook was armed for one spawn and is used up, so this one starts.
    auto ok = spawn_thread({}, [&] { ran = true; });
    ASSERT_TRUE(ok.has_value());
    ASSERT_TRUE(ok->join().has_value());
    EXPECT_TRUE(ran);
}

TEST(Thread, ImpossibleStackSizeFailsWithoutRunning) {
    std::atomic<bool> ran{false};
    auto handle = spawn_thread({1}, [&] { ran = true; });  // below the system minimum
    EXPECT_FALSE(handle.has_value());
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qf
