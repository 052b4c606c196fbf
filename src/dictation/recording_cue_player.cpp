/*
 * Plays one short tone ahead of a time limit, on a detached thread for each reminder. The handle
 * keeps the sending end of a channel and the thread the receiving end, so a cancel cuts short both
 * the wait for the due time and the wait while the tone plays. Both sides also share an atomic
 * `armed` flag, which the audio callback reads itself, so the tone falls silent without waiting
 * for the thread. A count of running threads lets the owner of the output and clock wait before
 * destroying them.
 */
#include "dictation/recording_cue_player.hpp"

#include <cstdio>
#include <numbers>
#include <variant>

#include "base/no_destructor.hpp"
#include "base/thread.hpp"
#include "base/thread_count.hpp"
#include "state/log.hpp"

namespace qf {

namespace {

constexpr double TONE_HZ_RADIANS = 5529.203070318036;  // 2π × 880
constexpr double TONE_AMPLITUDE = 0.5;

// Reminder threads still running. Never destroyed: one cancelled as the program ends counts
// itself out while the process exits.
ThreadCount& reminder_threads() {
    static NoDestructor<ThreadCount> running;
    return *running;
}

void report_output_error(std::string_view error) {
    // A string_view need not end in a null byte, so the length is passed along with the pointer.
    std::fprintf(stderr, "recording reminder output: %.*s\n", static_cast<int>(error.size()), error.data());
}

// The receiver's clock is the system's steady clock; the reminder measures time on its
// configured clock, so waits are expressed as durations from now.
RecvStatus wait_for_cancel(Receiver<ReminderCancel>& cancel, std::chrono::nanoseconds timeout) {
    std::optional<ReminderCancel> message;
    if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
    return cancel.recv_until(std::chrono::steady_clock::now() + timeout, message);
}

}  // namespace

ReminderHandle& ReminderHandle::operator=(ReminderHandle&& other) noexcept {
    // Without this test a self-move would cancel the very reminder it should keep.
    if (this != &other) {
        cancel();
        m_sender = std::move(other.m_sender);
        m_shared = std::move(other.m_shared);
    }
    return *this;
}

void ReminderHandle::cancel() {
    // Disarmed before the message is sent, so a thread woken by it already finds the flag cleared.
    // m_shared is null in a handle that has been moved from.
    if (m_shared) m_shared->armed.store(false);
    if (m_sender) {
        (void)m_sender->send(ReminderCancel{});
        m_sender.reset();
    }
}

ReminderHandle start_reminder(AudioOutput& output, MonotonicInstant started_at, std::uint32_t limit_secs,
                              const ReminderConfig& config) {
    auto shared = std::make_shared<ReminderShared>();
    auto [sender, receiver] = make_channel<ReminderCancel>();
    // The thread body owns the receiver; a shared holder lets the body be copied into
    // std::function, which needs a copyable callable.
    auto rx = std::make_shared<Receiver<ReminderCancel>>(std::move(receiver));
    // The count entry is created here on the caller's thread, so a wait begun right after this
    // call already includes the new thread. `output` is captured by reference, `config` by copy.
    auto started = spawn_detached([&output, rx, started_at, limit_secs, shared, config,
                                   counted = std::make_shared<ThreadCount::Entry>(reminder_threads())]() mutable {
        reminder_thread(output, std::move(*rx), started_at, limit_secs, shared, config);
        // Counted out only after the body has returned, when the output and the clock have had
        // their last use.
        counted.reset();
    });
    if (!started) {
        // No thread exists to set this flag, so it is set here. The caller still gets a handle,
        // and the failure is only logged.
        shared->finished.store(true);
        log_line("recording reminder unavailable: " + started.error());
    }
    return ReminderHandle(std::move(sender), std::move(shared));
}

bool wait_for_reminder_threads(std::chrono::milliseconds timeout) {
    return reminder_threads().wait_for_none(timeout);
}

void reminder_thread(AudioOutput& output, Receiver<ReminderCancel> cancel, MonotonicInstant started_at,
                     std::uint32_t limit_secs, std::shared_ptr<ReminderShared> shared, ReminderConfig config) {
    // Sets the flag on every way out of the function, early returns included.
    struct MarkFinished {
        ReminderShared& shared;
        ~MarkFinished() { shared.finished.store(true); }
    } mark_finished{*shared};

    // Also keeps the unsigned subtraction from wrapping. A limit of 60 with a lead of 5 is due at
    // 55; a limit of 5 gets no tone.
    if (limit_secs <= config.lead_secs) return;
    const std::uint32_t due_secs = limit_secs - config.lead_secs;
    const MonotonicInstant target = started_at + config.second * due_secs;

    // Wait until the clock has really reached the target: an early wake-up goes back to
    // waiting instead of failing the whole-seconds check below.
    for (;;) {
        const MonotonicInstant now = config.clock->now();
        if (now >= target) break;
        if (wait_for_cancel(cancel, target - now) != RecvStatus::TimedOut) return;  // cancelled
    }

    // A wait that overran by a whole second (a suspend, say) plays nothing.
    const auto elapsed = config.clock->now() - started_at;
    // The division rounds down: with 55 due, waking at 55.3 gives 55 and plays, waking at 56.0
    // gives 56 and does not.
    const auto elapsed_secs = static_cast<std::uint64_t>(elapsed / config.second);
    if (!shared->armed.load() || elapsed_secs != due_secs) return;

    if (auto played = play_reminder_tone(output, shared, cancel, target + config.second, config); !played) {
        log_line("recording reminder unavailable: " + played.error());
    }
}

Status play_reminder_tone(AudioOutput& output, const std::shared_ptr<ReminderShared>& shared,
                          Receiver<ReminderCancel>& cancel, MonotonicInstant deadline, const ReminderConfig& config) {
    auto device = output.default_device();
    if (!device) return fail("no output device");
    auto device_config = TRY(device->default_config());

    // The callback holds its own reference, so this state lives as long as the callback does.
    auto cue = std::make_shared<CueOutput>();
    cue->shared = shared;
    cue->sample_rate = device_config.sample_rate;
    cue->channels = device_config.channels;
    auto stream = TRY(device->build_stream(
        device_config, [cue](OutputBlock block) { cue_output_callback(block, *cue); }, report_output_error));

    // Opening the device takes time, so a cancel or a passed deadline is looked for once more
    // before any sound.
    if (shared->armed.load() && config.clock->now() < deadline) {
        if (auto started = stream->start(); !started) {
            stream.reset();
            return fail(started.error());
        }
        // Set only once the stream runs. Blocks requested earlier are silent and leave the frame
        // counter at 0, so the fade-in is not lost.
        cue->started.store(true);
        (void)wait_for_cancel(cancel, config.tone_window);
    }
    stream.reset();
    return {};
}

float cue_tone_sample(std::uint64_t n, std::uint32_t sample_rate) {
    const std::uint64_t length = sample_rate / 4;
    // Past this line n is below `length`, so `length - 1 - n` cannot wrap.
    if (sample_rate < 8 || n >= length) return 0.0f;
    std::uint64_t ramp = sample_rate / 100;
    // Below 100 Hz the division gives 0, which would be divided by further down.
    if (ramp < 2) ramp = 1;
    // Distance to the nearer end, so one formula serves both fades. At 48000 Hz the ramp is 480
    // samples: the envelope is 0 at d = 0, 0.5 at 240 and 1 from 480 on.
    const std::uint64_t d = std::min(length - 1 - n, n);
    const double ramp_d = static_cast<double>(ramp);
    const double envelope =
        (1.0 - std::cos(static_cast<double>(std::min(d, ramp)) / ramp_d * std::numbers::pi)) * 0.5;
    const double value =
        std::sin(static_cast<double>(n) * TONE_HZ_RADIANS / static_cast<double>(sample_rate)) * envelope *
        TONE_AMPLITUDE;
    return static_cast<float>(value);
}

void cue_output_callback(OutputBlock block, CueOutput& cue) {
    std::visit(
        [&cue](auto samples) {
            using T = typename decltype(samples)::value_type;
            // A channel count of 0 would keep the loop below from advancing.
            const std::size_t channels = cue.channels == 0 ? 1 : cue.channels;
            for (std::size_t frame = 0; frame < samples.size(); frame += channels) {
                float x = 0.0f;
                // Read for each frame, so a cancel takes effect within a block. Relaxed order is
                // enough because the rate and channel count were set before the stream was built.
                if (cue.started.load(std::memory_order_relaxed) && cue.shared->armed.load(std::memory_order_relaxed)) {
                    x = cue_tone_sample(cue.next_frame, cue.sample_rate);
                    ++cue.next_frame;
                }
                // Silence is converted too, since it is not 0 in unsigned formats: for 8 bits it
                // is 128.
                const T value = convert_sample<T>(x);
                // Keeps a block that ends in a partial frame within bounds: with 2 channels and 7
                // samples the last frame writes one.
                const std::size_t end = std::min(samples.size(), frame + channels);
                for (std::size_t i = frame; i < end; ++i) samples[i] = value;
            }
        },
        block);
}

}  // namespace qf
