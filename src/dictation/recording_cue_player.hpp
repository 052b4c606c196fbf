#pragma once
// The recording reminder: one short tone on the default output device a few seconds
// before a round reaches its limit, so a user still talking knows the cut is near. Each
// round gets its own reminder thread; dropping (or cancelling) its handle stops it.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "platform/audio_output.hpp"
#include "base/clock.hpp"

namespace qf {

struct ReminderConfig {
    // The length of one second of the round's limit; tests shorten it.
    std::chrono::nanoseconds second = std::chrono::seconds(1);
    // The tone is due this many seconds before the limit, only for limits above it.
    std::uint32_t lead_secs = 5;
    // How long the output stays open once the tone has started.
    std::chrono::nanoseconds tone_window = std::chrono::milliseconds(500);
    const MonotonicClock* clock = &system_monotonic_clock();
};

struct ReminderCancel {};

// What the reminder thread and a playing tone share with the handle.
struct ReminderShared {
    std::atomic<bool> armed{true};
    std::atomic<bool> finished{false};  // the reminder thread has ended
};

// Held in RoundState while the round is live. Dropping it cancels the reminder.
class ReminderHandle {
public:
    ReminderHandle(ReminderHandle&&) noexcept = default;
    // Cancels the reminder held before taking the other one.
    ReminderHandle& operator=(ReminderHandle&& other) noexcept;
    ReminderHandle(const ReminderHandle&) = delete;
    ReminderHandle& operator=(const ReminderHandle&) = delete;
    ~ReminderHandle() { cancel(); }

    // Disarms the tone and wakes the reminder thread; never blocks; idempotent.
    void cancel();
    // True once the reminder thread has ended.
    [[nodiscard]] bool finished() const { return m_shared && m_shared->finished.load(); }

private:
    friend ReminderHandle start_reminder(AudioOutput&, MonotonicInstant, std::uint32_t, const ReminderConfig&);
    ReminderHandle(Sender<ReminderCancel> sender, std::shared_ptr<ReminderShared> shared)
        : m_sender(std::move(sender)), m_shared(std::move(shared)) {}
    std::optional<Sender<ReminderCancel>> m_sender;
    std::shared_ptr<ReminderShared> m_shared;
};

// Starts the reminder of a round that started at `started_at` with a limit of
// `limit_secs`, on a thread of its own, and returns at once. `output` and the config's
// clock must outlive the thread, which may run on briefly after its handle is dropped:
// see wait_for_reminder_threads.
[[nodiscard]] ReminderHandle start_reminder(AudioOutput& output, MonotonicInstant started_at, std::uint32_t limit_secs,
                                            const ReminderConfig& config = {});

// Waits until no reminder thread runs any more, up to and including its last use of the
// output and the clock; false on timeout. A cancelled reminder ends at once, one playing its
// tone once the stream is closed. Whoever owns an output or a clock that reminders use
// cancels them and calls this before those go.
[[nodiscard]] bool wait_for_reminder_threads(std::chrono::milliseconds timeout);

// The reminder thread's body.
void reminder_thread(AudioOutput& output, Receiver<ReminderCancel> cancel, MonotonicInstant started_at,
                     std::uint32_t limit_secs, std::shared_ptr<ReminderShared> shared, ReminderConfig config);

// Plays the tone on the default output device unless disarmed or past `deadline`, keeping
// the stream open for the tone window or until a cancel. Fails with a text for the log.
[[nodiscard]] Status play_reminder_tone(AudioOutput& output, const std::shared_ptr<ReminderShared>& shared,
                                        Receiver<ReminderCancel>& cancel, MonotonicInstant deadline,
                                        const ReminderConfig& config);

// Sample n of the tone at `sample_rate`: an 880 Hz sine of a quarter second at half
// amplitude with 10 ms raised-cosine fades; 0 outside the tone and below 8 Hz.
[[nodiscard]] float cue_tone_sample(std::uint64_t n, std::uint32_t sample_rate);

// A sample value in -1..1 written in a device's sample format: scaled by the format's
// signed full scale, truncated and saturated; unsigned formats are offset by their midpoint.
template <class T>
[[nodiscard]] T convert_sample(float x) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(x);
    } else if constexpr (std::is_signed_v<T>) {
        constexpr long double scale = static_cast<long double>(std::numeric_limits<T>::max()) + 1.0L;
        const long double v = std::trunc(static_cast<long double>(x) * scale);
        if (std::isnan(v)) return 0;
        if (v >= static_cast<long double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        if (v <= static_cast<long double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        return static_cast<T>(v);
    } else {
        using S = std::make_signed_t<T>;
        constexpr T midpoint = static_cast<T>(static_cast<T>(std::numeric_limits<S>::max()) + 1);
        return static_cast<T>(static_cast<T>(convert_sample<S>(x)) + midpoint);
    }
}

// The output stream's state: the callback alone moves the frame counter.
struct CueOutput {
    std::shared_ptr<ReminderShared> shared;
    std::atomic<bool> started{false};
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 1;
    std::uint64_t next_frame = 0;
};

// Fills one output block frame by frame: the tone while started and armed, else silence
// (the frame counter stands still while silent); each frame's value goes to every channel.
void cue_output_callback(OutputBlock block, CueOutput& cue);

}  // namespace qf
