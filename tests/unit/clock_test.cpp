#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qf {
namespace {

// A thread the program no longer waits for may read the system clocks while the process
// exits, after the static destructors. Here the last exit handler stands for it: registered
// before the clocks are first reached (a fresh process), it runs after whatever they
// registered for the exit.
TEST(SystemClocks, StillReadableAfterTheStaticDestructors) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                const bool read = system_monotonic_clock().now() > MonotonicInstant{} &&
                                  system_wall_clock().now_filetime() > FILETIME_UNIX_EPOCH;
                std::_Exit(read ? 0 : 1);
            });
            (void)system_monotonic_clock().now();
            (void)system_wall_clock().now_filetime();
            std::exit(2);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace qf
