#pragma once
// Microphone capture for one round: the shared buffer the input callback fills, its live
// level and peak, the classification of microphone failures, the one-off access probe,
// and the two conversions every consumer applies (mono downmix, 16 kHz resampling).
//
// Lock order: RoundState before a CaptureBuffer. The input callback takes only the
// buffer's lock, for one block's arithmetic and append.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "platform/audio_input.hpp"

namespace qf {

struct CaptureBuffer {
    // Interleaved samples as delivered; only grows, up to the round's capacity.
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    // Smoothed loudness 0..1 for the HUD.
    float level = 0.0f;
    // Largest absolute sample value so far.
    float peak = 0.0f;
    std::uint16_t channels = 0;
};

using SharedCaptureBuffer = std::shared_ptr<Guarded<CaptureBuffer>>;

// A round's open microphone: the running input stream and the buffer it fills.
struct Capture {
    std::unique_ptr<InputStream> stream;
    SharedCaptureBuffer capture_buffer;
};

inline constexpr std::string_view NO_INPUT_DEVICE_TEXT = "no input device — is a microphone connected and permitted?";
inline constexpr std::string_view CONSENT_PENDING_TEXT = "microphone consent prompt still open";

struct MicError {
    enum class Kind { AccessDenied, ConsentPending, Unavailable };
    Kind kind = Kind::Unavailable;
    std::string text;  // empty for ConsentPending

    [[nodiscard]] static MicError consent_pending() { return {Kind::ConsentPending, {}}; }
    // The display form: the error text, or the fixed text of a pending consent prompt.
    [[nodiscard]] std::string display() const;
};

// The microphone's failure at a step: AccessDenied for a refusal of access, Unavailable
// otherwise; the text is the step's prefix ("build input stream: ") and the failure's detail.
[[nodiscard]] MicError classify_mic_error(std::string_view step, const InputError& error);

// Set while a microphone-access probe runs; a press meanwhile is refused.
extern std::atomic<bool> MIC_PROBE_ACTIVE;

// Samples a round may hold: rate × channels × limit, in 64-bit arithmetic.
[[nodiscard]] std::uint64_t capture_capacity(std::uint32_t sample_rate, std::uint16_t channels,
                                             std::uint32_t limit_secs);

// Opens the default input device for a round of `limit_secs` and starts it. The buffer is
// reserved for the whole round here, so the real-time callback never reallocates.
[[nodiscard]] Result<Capture, MicError> open_capture(AudioInput& input, std::uint32_t limit_secs);

// The input stream's data callback: level, peak, then append within `capacity`.
void capture_data_callback(Guarded<CaptureBuffer>& buffer, std::uint64_t capacity, std::span<const float> block);

// Stops the stream: the device stops, its thread ends and is waited for.
void stop_capture(std::unique_ptr<InputStream> stream);

// Starts the one-off access probe unless one is running. When no thread can be started the
// flag is cleared again and the failure logged, so later presses are not refused forever.
// `input` must outlive the probe: see wait_for_mic_probes.
void start_mic_probe(AudioInput& input);

// Waits until no probe thread runs any more (not even its last log line); false on timeout.
[[nodiscard]] bool wait_for_mic_probes(std::chrono::milliseconds timeout);

// The probe's body: opens the default input device once, without starting it, clears
// MIC_PROBE_ACTIVE and logs the outcome.
void probe_microphone(AudioInput& input);

// Where the system has a page for microphone permissions, opens it; this one has none, so
// the attempt is only logged.
void open_mic_privacy_settings();

// Averages each group of `channels` interleaved samples; a trailing partial group counts
// its missing samples as 0. One channel (or 0) gives a copy.
[[nodiscard]] std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels);

// Linear-interpolation resampling of a growing mono recording to 16 kHz.
struct MonoResampler {
    // The recording's mono samples from index `dropped` on.
    std::vector<float> mono;
    std::uint64_t produced = 0;  // 16 kHz samples already produced
    std::uint32_t source_rate = 16000;
    // Mono samples no longer held at the front of `mono`. Positions stay those of the whole
    // recording, so the output is the same as with every sample kept, as long as no sample
    // still to be produced reads one of them.
    std::uint64_t dropped = 0;
};

// The 16 kHz samples with indexes `produced` to `upto` - 1; afterwards produced = upto.
// Source samples that are not finite read as 0 and reads past the end of the recording hold
// its last sample (0 when it is empty), so the output is always finite and of that length.
// An `upto` below `produced` gives nothing.
[[nodiscard]] std::vector<float> resample_to_16k(MonoResampler& resampler, std::uint64_t upto);

// How many 16 kHz samples a growing recording of `num_mono` samples at `rate` can give
// without interpolating past its end (never more than its whole length at 16 kHz).
[[nodiscard]] std::uint64_t ready_16k_samples(std::uint64_t num_mono, std::uint32_t rate);

// The length at 16 kHz of a whole recording of `num_mono` samples at `rate`:
// floor(num_mono / (rate / 16000)) in double precision; the samples themselves at 16000 Hz
// (and at an unknown rate of 0).
[[nodiscard]] std::uint64_t whole_16k_samples(std::uint64_t num_mono, std::uint32_t rate);

}  // namespace qf
