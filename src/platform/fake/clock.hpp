/*
 * Both clocks hold their time in an atomic, so one thread can move it while another reads it.
 */
#pragma once
// Clocks whose time moves only when a test says so.

#include <atomic>

#include "base/clock.hpp"

namespace qf {

class FakeWallClock final : public WallClock {
public:
    explicit FakeWallClock(std::int64_t filetime = FILETIME_UNIX_EPOCH) : m_now(filetime) {}
    std::int64_t now_filetime() const override { return m_now.load(); }
    void set(std::int64_t filetime) { m_now.store(filetime); }
    // FILETIME counts 100 ns ticks, so 2 seconds adds 20,000,000 to the Unix epoch.
    void set_unix_seconds(std::int64_t secs) { m_now.store(FILETIME_UNIX_EPOCH + secs * 10'000'000); }

private:
    std::atomic<std::int64_t> m_now;
};

class FakeMonotonicClock final : public MonotonicClock {
public:
    MonotonicInstant now() const override { return MonotonicInstant(std::chrono::nanoseconds(m_ns.load())); }
    void advance(std::chrono::nanoseconds by) { m_ns.fetch_add(by.count()); }

private:
    // Starts at one second, not at zero.
    std::atomic<std::int64_t> m_ns{1'000'000'000};
};

}  // namespace qf
