#pragma once
// A round's recording as the finishing task needs it, mono at 16 kHz with its speech count,
// made while the round still records, so that once the key is up only the last moments are
// left to convert and to count.
//
// Whatever the pieces the recording arrives in, the result is bit for bit what converting
// and counting the whole recording at once gives: every 16 kHz sample comes from the same
// arithmetic at the same position, and the speech count runs whole blocks of rows in order
// (see SpeechCounter).
//
// Lock order: the follower's own state is never held together with the capture buffer's lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "dictation/audio.hpp"
#include "dictation/vad.hpp"

namespace qf {

// The whole recording, mono at 16 kHz, and its speech count (or the model's error text).
struct FinishedAudio {
    std::vector<float> samples;
    Result<std::uint32_t> speech = 0u;
};

class RoundAudio {
public:
    // The speech count's model comes from `cell` (the process's model when none).
    explicit RoundAudio(VadModelCell* cell = nullptr) : m_speech(cell) {}

    // Takes the whole frames that are new in `buffer`, brings them to 16 kHz mono as far as
    // no later sample can change them, and counts the whole blocks of rows that makes. The
    // buffer's lock is held only to copy the new samples out. Nothing happens while the
    // buffer's lock is poisoned or its rate is unknown.
    void follow(Guarded<CaptureBuffer>& buffer);

    // The whole recording: the rest of `buffer`, and everything converted as the finishing
    // task converts a whole recording: every sample mixed down, then resampled to
    // whole_16k_samples of them (kept as they are at 16 kHz); the speech count over it (0
    // without using the model below VAD_MIN_SAMPLES). The buffer's lock is released before
    // this returns. Fails with "capture lock" when that lock is poisoned.
    [[nodiscard]] Result<FinishedAudio> finish(Guarded<CaptureBuffer>& buffer);

    // Interleaved samples taken from the buffer so far.
    [[nodiscard]] std::uint64_t consumed() const { return m_consumed; }
    // 16 kHz samples made so far, and rows of them counted.
    [[nodiscard]] std::size_t samples_made() const { return m_samples.size(); }
    [[nodiscard]] std::size_t rows_counted() const { return m_speech.rows_done(); }

private:
    // Appends mono samples of a recording at `rate` and makes its 16 kHz samples up to `upto`.
    void convert(const std::vector<float>& mono, std::uint32_t rate, std::uint64_t upto);

    std::uint64_t m_consumed = 0;
    std::uint64_t m_mono_total = 0;  // mono samples of the recording so far
    MonoResampler m_resampler;       // at 16 kHz only a queue of mono samples not yet moved on
    std::vector<float> m_samples;
    SpeechCounter m_speech;
};

// Runs RoundAudio::follow on a thread of its own every `period` while the round records.
// Dropping the handle tells the thread to end and does not wait for it.
class AudioFollower {
public:
    ~AudioFollower();
    AudioFollower(const AudioFollower&) = delete;
    AudioFollower& operator=(const AudioFollower&) = delete;

    // Ends the thread (waiting for a step it is in) and gives what it made so far.
    [[nodiscard]] RoundAudio stop_and_take();

    // How far the thread has got: interleaved samples taken, rows counted.
    [[nodiscard]] std::uint64_t consumed() const;
    [[nodiscard]] std::size_t rows_counted() const;

    struct Shared;

private:
    friend std::shared_ptr<AudioFollower> start_audio_follower(SharedCaptureBuffer, std::chrono::nanoseconds,
                                                               VadModelCell*);
    explicit AudioFollower(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

// Starts following `buffer`; none when no thread can be made (the finishing task then
// converts and counts the whole recording itself).
[[nodiscard]] std::shared_ptr<AudioFollower> start_audio_follower(SharedCaptureBuffer buffer,
                                                                  std::chrono::nanoseconds period,
                                                                  VadModelCell* cell = nullptr);

}  // namespace qf
