/*
 * Opens the default microphone, collects a round's samples in a shared buffer and converts them to
 * 16 kHz mono. open_capture fixes the capacity and reserves the memory before the stream starts;
 * from then on capture_data_callback updates level and peak and appends under the buffer's lock.
 * The access probe goes through the same opening steps without starting the stream, on its own
 * counted thread guarded by MIC_PROBE_ACTIVE. For conversion, ready_16k_samples or
 * whole_16k_samples gives a length that can serve as the upper bound for resample_to_16k, which
 * continues where its last call ended.
 */
#include "dictation/audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "base/no_destructor.hpp"
#include "base/thread.hpp"
#include "base/thread_count.hpp"
#include "state/log.hpp"

namespace qf {

// Set by start_mic_probe before the thread exists and cleared either by probe_microphone or when
// the thread could not be started.
std::atomic<bool> MIC_PROBE_ACTIVE{false};

namespace {

// Probe threads still running, up to and including their log line. Never destroyed: a
// probe that outlives the wait at quit counts itself out while the process exits.
ThreadCount& probe_threads() {
    static NoDestructor<ThreadCount> running;
    return *running;
}

// Time constant of the level's fall, in seconds.
constexpr float LEVEL_FALL_SECS = 0.0504f;

MicError unavailable(std::string_view text) { return {MicError::Kind::Unavailable, std::string(text)}; }

void report_input_stream_error(std::string_view error) {
    // A string_view need not end in a zero byte, so the length is passed along with the pointer.
    std::fprintf(stderr, "input stream error: %.*s\n", static_cast<int>(error.size()), error.data());
}

float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

}  // namespace

std::string MicError::display() const {
    if (kind == Kind::ConsentPending) return std::string(CONSENT_PENDING_TEXT);
    return text;
}

MicError classify_mic_error(std::string_view step, const InputError& error) {
    std::string text = std::string(step) + error.detail;
    // ConsentPending never results from this function; it comes from MicError::consent_pending.
    switch (error.kind) {
        case InputFailure::AccessDenied: return {MicError::Kind::AccessDenied, std::move(text)};
        case InputFailure::Unavailable: break;
    }
    return unavailable(text);
}

std::uint64_t capture_capacity(std::uint32_t sample_rate, std::uint16_t channels, std::uint32_t limit_secs) {
    // Widening the first factor makes the whole product 64-bit. At 48000 Hz, 2 channels and 60
    // seconds it is 5,760,000 samples.
    return static_cast<std::uint64_t>(sample_rate) * channels * limit_secs;
}

void capture_data_callback(Guarded<CaptureBuffer>& shared, std::uint64_t capacity, std::span<const float> block) {
    auto buffer = shared.lock();
    // After a failure under this lock the block is dropped whole: no level, no peak, no samples.
    if (buffer.poisoned()) return;
    const std::size_t n = block.size();

    // One pass over the block for both the level's sum and the peak.
    double sum = 0.0;
    float peak = buffer->peak;
    for (float x : block) {
        // The sum is kept in double so that many small squares are not lost to rounding in a long
        // block.
        sum += static_cast<double>(x) * static_cast<double>(x);
        const float a = std::fabs(x);
        if (a > peak) peak = a;
    }
    buffer->peak = peak;
    // An empty block counts as silence, which avoids dividing by zero.
    const float rms = n == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(n)));

    const float per_second = static_cast<float>(buffer->channels) * static_cast<float>(buffer->sample_rate);
    // The samples are interleaved, so time is samples / (channels * rate): 960 samples of 48000 Hz
    // stereo last 0.01 s. The old level is then multiplied by exp(-0.01 / 0.0504), about 0.82.
    // Working from the duration makes the fall independent of the block size.
    const float duration_secs = per_second > 0.0f ? static_cast<float>(n) / per_second : 0.0f;
    const float decay = std::exp(duration_secs / -LEVEL_FALL_SECS);
    // The square root lifts quiet sound: an RMS of 0.25 shows as 0.5. The cap at 1 keeps the level
    // within its range.
    const float candidate = std::sqrt(std::min(rms, 1.0f));
    const float fallen = buffer->level * decay;
    // The level rises at once and falls gradually. A NaN sample makes the candidate NaN, and then
    // only the fall applies, so the NaN does not stick in the level.
    buffer->level = std::isnan(candidate) ? fallen : std::max(fallen, candidate);

    const std::uint64_t length = buffer->samples.size();
    // A full buffer gives 0 rather than a wrapped difference. The rest of the block is then
    // discarded, while level and peak have already taken it into account.
    const std::uint64_t room = capacity > length ? capacity - length : 0;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(room, n));
    // Within the capacity reserved at open, so this never reallocates.
    buffer->samples.insert(buffer->samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
}

Result<Capture, MicError> open_capture(AudioInput& input, std::uint32_t limit_secs) {
    auto device = input.default_device();
    if (!device) return fail(unavailable(NO_INPUT_DEVICE_TEXT));
    auto config = device->default_config();
    if (!config) return fail(classify_mic_error("input config: ", config.error()));

    const std::uint64_t capacity = capture_capacity(config->sample_rate, config->channels, limit_secs);
    SharedCaptureBuffer shared;
    // Both an impossible size and a failed allocation arrive as exceptions and become one
    // MicError, so nothing is thrown at the caller.
    try {
        shared = std::make_shared<Guarded<CaptureBuffer>>();
        auto buffer = shared->lock();
        // Rate and channels are filled in before the stream exists, because the callback divides
        // by them from its first block on.
        buffer->sample_rate = config->sample_rate;
        buffer->channels = config->channels;
        if (capacity > buffer->samples.max_size()) throw std::length_error("capacity");
        buffer->samples.reserve(static_cast<std::size_t>(capacity));
    } catch (const std::exception&) {
        return fail(unavailable("capture buffer: cannot hold " + std::to_string(capacity) + " samples"));
    }

    // The callback holds its own reference to the buffer, so the buffer lives as long as the
    // stream may deliver, whatever the caller does with its copy.
    auto stream = device->build_stream(
        *config,
        [shared, capacity](std::span<const float> block) { capture_data_callback(*shared, capacity, block); },
        report_input_stream_error);
    if (!stream) return fail(classify_mic_error("build input stream: ", stream.error()));
    if (auto started = (*stream)->start(); !started) {
        // A stream that would not start is destroyed before the error is returned.
        stream->reset();
        return fail(classify_mic_error("start stream: ", started.error()));
    }
    return Capture{std::move(*stream), std::move(shared)};
}

// Taking the pointer by value means that the caller has given up the stream, and destroying it
// here is what stops the device.
void stop_capture(std::unique_ptr<InputStream> stream) { stream.reset(); }

void start_mic_probe(AudioInput& input) {
    // Testing and setting in one atomic step lets only one of two simultaneous callers go on to
    // start a probe.
    if (MIC_PROBE_ACTIVE.exchange(true)) return;
    // The count is taken here, on the calling thread, so a wait that begins right after this call
    // already sees the probe. It is given back only after probe_microphone has returned, its log
    // line included.
    auto started = spawn_detached([&input, counted = std::make_shared<ThreadCount::Entry>(probe_threads())]() mutable {
        probe_microphone(input);
        counted.reset();
    });
    if (!started) {
        MIC_PROBE_ACTIVE.store(false);
        log_line("microphone access probe not started: " + started.error());
    }
}

bool wait_for_mic_probes(std::chrono::milliseconds timeout) { return probe_threads().wait_for_none(timeout); }

void probe_microphone(AudioInput& input) {
    // The steps sit in a lambda so that each early return still reaches the clearing of the flag
    // and the log line below.
    auto outcome = [&]() -> Result<void, MicError> {
        auto device = input.default_device();
        if (!device) return fail(unavailable(NO_INPUT_DEVICE_TEXT));
        auto config = device->default_config();
        if (!config) return fail(classify_mic_error("input config: ", config.error()));
        auto stream = device->build_stream(*config, [](std::span<const float>) {}, report_input_stream_error);
        if (!stream) return fail(classify_mic_error("build input stream: ", stream.error()));
        // Opening the device is what makes the system ask for consent; it is never started.
        stream->reset();
        return {};
    }();
    // Cleared whatever the outcome was, otherwise one failed probe would block all later ones.
    MIC_PROBE_ACTIVE.exchange(false);
    log_line(outcome ? std::string("microphone access: granted") : "microphone access: " + outcome.error().display());
}

void open_mic_privacy_settings() {
    log_line("open microphone settings: this system has no microphone privacy page");
}

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels) {
    if (channels <= 1) return {samples.begin(), samples.end()};
    std::vector<float> mono;
    // Rounded up to make room for a partial last group: 5 stereo samples give 3 values, the last
    // being the fifth sample divided by 2.
    mono.reserve((samples.size() + channels - 1) / channels);
    const float divisor = static_cast<float>(channels);
    for (std::size_t start = 0; start < samples.size(); start += channels) {
        float sum = 0.0f;
        // Stops at the end of the data for a partial group; the divisor stays the full channel
        // count.
        const std::size_t end = std::min(samples.size(), start + channels);
        for (std::size_t i = start; i < end; ++i) sum += samples[i];
        mono.push_back(sum / divisor);
    }
    return mono;
}

std::vector<float> resample_to_16k(MonoResampler& resampler, std::uint64_t upto) {
    std::vector<float> out;
    // Also keeps the subtraction below from wrapping around when upto is behind what was produced.
    if (upto <= resampler.produced) return out;
    const auto& mono = resampler.mono;
    const std::uint64_t count = upto - resampler.produced;
    const std::uint64_t length = resampler.dropped + mono.size();  // of the whole recording
    out.reserve(static_cast<std::size_t>(count));

    // Takes an index into the whole recording and maps it to the part still held. With 1000
    // samples dropped, index 1003 reads mono[3]; an index below 1000 reads the first sample held.
    auto read = [&](std::uint64_t index) -> float {
        if (mono.empty()) return 0.0f;
        const std::uint64_t at = std::min<std::uint64_t>(index, length - 1);
        return finite_or_zero(mono[static_cast<std::size_t>(at > resampler.dropped ? at - resampler.dropped : 0)]);
    };

    // At equal rates the samples are passed on without interpolation, though still through read
    // and its handling of non-finite values.
    if (resampler.source_rate == 16000) {
        for (std::uint64_t k = resampler.produced; k < upto; ++k) out.push_back(read(k));
    } else {
        const double step = static_cast<double>(resampler.source_rate) / 16000.0;
        for (std::uint64_t k = resampler.produced; k < upto; ++k) {
            // Positions are computed from k each time, not added up, so no rounding error builds
            // up and splitting the work over several calls gives the same samples. At 44100 Hz the
            // step is 2.75625: output 1 lies between source samples 2 and 3 and takes about 0.756
            // of sample 3 and 0.244 of sample 2.
            const double pos = static_cast<double>(k) * step;
            const double floor_pos = std::floor(pos);
            // Converting a double outside the integer's range is undefined in C++, so NaN,
            // negative and too large values are settled before the cast.
            const std::uint64_t j =
                (std::isnan(floor_pos) || floor_pos < 0.0)
                    ? 0
                    : (floor_pos >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(floor_pos));
            // With nothing held, length may be 0 and length - 1 would wrap, hence the separate
            // case.
            const std::uint64_t i = mono.empty() ? 0 : std::min<std::uint64_t>(j + 1, length - 1);
            const auto frac = static_cast<float>(pos - static_cast<double>(j));
            const float a = read(j);
            const float b = read(i);
            out.push_back(frac * b + (1.0f - frac) * a);
        }
    }
    resampler.produced = upto;
    return out;
}

std::uint64_t ready_16k_samples(std::uint64_t num_mono, std::uint32_t rate) {
    if (rate == 16000 || rate == 0) return num_mono;
    // Returning early keeps num_mono - 1 below from wrapping.
    if (num_mono == 0) return 0;
    // Sample k interpolates between floor(k * rate / 16000) and the one after it, which must
    // exist: k * rate < (num_mono - 1) * 16000.
    const std::uint64_t ready = ((num_mono - 1) * 16000 + rate - 1) / rate;
    // At 48000 Hz, 7 samples give 2: output 1 needs samples 3 and 4, but output 2 would need 6 and
    // 7. With 8 samples the first formula gives 3, and the whole length, 8 * 16000 / 48000 = 2,
    // caps it.
    return std::min(ready, num_mono * 16000 / rate);
}

std::uint64_t whole_16k_samples(std::uint64_t num_mono, std::uint32_t rate) {
    if (rate == 16000 || rate == 0) return num_mono;
    const double step = static_cast<double>(rate) / 16000.0;
    // Unlike ready_16k_samples this counts the tail too: 2 samples at 8000 Hz give 4 here but 2
    // there. resample_to_16k fills the difference by holding the last sample.
    return static_cast<std::uint64_t>(std::floor(static_cast<double>(num_mono) / step));
}

}  // namespace qf
