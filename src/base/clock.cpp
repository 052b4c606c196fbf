#include "base/clock.hpp"

#include "base/no_destructor.hpp"

namespace qf {

namespace {
class SystemWallClock final : public WallClock {
public:
    std::int64_t now_filetime() const override {
        // The system clock counts from the Unix epoch; FILETIME ticks are 100 ns.
        auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
            std::chrono::system_clock::now().time_since_epoch());
        return FILETIME_UNIX_EPOCH + ticks.count();
    }
};

class SystemMonotonicClock final : public MonotonicClock {
public:
    MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

// Never destroyed: threads that outlive main (a reminder cancelled by the program's end)
// still read them while the process exits.
const WallClock& system_wall_clock() {
    static NoDestructor<const SystemWallClock> clock;
    return *clock;
}

const MonotonicClock& system_monotonic_clock() {
    static NoDestructor<const SystemMonotonicClock> clock;
    return *clock;
}

std::uint64_t unix_now_secs(const WallClock& clock) {
    std::int64_t ft = clock.now_filetime();
    if (ft < FILETIME_UNIX_EPOCH) return 0;
    return static_cast<std::uint64_t>((ft - FILETIME_UNIX_EPOCH) / 10'000'000);
}

std::uint64_t unix_now_secs() { return unix_now_secs(system_wall_clock()); }

}  // namespace qf
