#pragma once
// Time sources. The wall clock counts 100 ns intervals since 1601-01-01 (the FILETIME scale);
// the monotonic clock never goes backwards.

#include <chrono>
#include <cstdint>

namespace qf {

// The Unix epoch on the FILETIME scale.
inline constexpr std::int64_t FILETIME_UNIX_EPOCH = 116444736000000000;

using MonotonicInstant = std::chrono::steady_clock::time_point;

class WallClock {
public:
    virtual ~WallClock() = default;
    [[nodiscard]] virtual std::int64_t now_filetime() const = 0;
};

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    [[nodiscard]] virtual MonotonicInstant now() const = 0;
};

// The system's clocks.
[[nodiscard]] const WallClock& system_wall_clock();
[[nodiscard]] const MonotonicClock& system_monotonic_clock();

// Unix milliseconds of a FILETIME value, sub-millisecond parts cut; times before 1970 count as 0.
[[nodiscard]] constexpr std::int64_t filetime_to_unix_millis(std::int64_t filetime) {
    if (filetime < FILETIME_UNIX_EPOCH) return 0;
    std::int64_t d = filetime - FILETIME_UNIX_EPOCH;
    return (d / 10'000'000) * 1000 + (d % 10'000'000) / 10'000;
}

// The wall clock as Unix seconds; 0 for a clock set before 1970.
[[nodiscard]] std::uint64_t unix_now_secs(const WallClock& clock);
[[nodiscard]] std::uint64_t unix_now_secs();

}  // namespace qf
