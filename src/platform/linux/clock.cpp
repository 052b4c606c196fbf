/*
 * Hands out one shared wall clock and one shared monotonic clock; only the wall clock jumps when
 * the system time is set.
 */
#include "platform/clock.hpp"

#include <time.h>

namespace qf {

namespace {
class SystemWallClock final : public WallClock {
public:
    std::int64_t now_filetime() const override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        // In 100 ns ticks: 2 s and 550 ns add 20,000,000 + 5, the last 50 ns being dropped.
        return FILETIME_UNIX_EPOCH + static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
    }
};

class SystemMonotonicClock final : public MonotonicClock {
public:
    MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const WallClock& system_wall_clock() {
    static const SystemWallClock clock;
    return clock;
}

const MonotonicClock& system_monotonic_clock() {
    static const SystemMonotonicClock clock;
    return clock;
}

}  // namespace qf
