#include "dictation/round_audio.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#include "base/thread.hpp"

namespace qf {

namespace {

// Mono samples dropped at once: enough that the erase is rare, few enough that little more
// than what is still read stays.
constexpr std::uint64_t MONO_DROP_MIN = 8192;

// What the buffer holds beyond `consumed`: `whole` takes only whole frames.
struct Taken {
    std::vector<float> interleaved;
    std::uint32_t rate = 0;
    std::uint16_t channels = 1;
};

enum class Frames { Whole, All };

std::optional<Taken> take_new(Guarded<CaptureBuffer>& buffer, std::uint64_t& consumed, Frames frames) {
    auto capture = buffer.lock();
    if (capture.poisoned()) return std::nullopt;
    Taken taken;
    taken.rate = capture->sample_rate;
    taken.channels = std::max<std::uint16_t>(1, capture->channels);
    const std::uint64_t length = capture->samples.size();
    std::uint64_t count = length > consumed ? length - consumed : 0;
    if (frames == Frames::Whole) count = count / taken.channels * taken.channels;
    const auto from = capture->samples.begin() + static_cast<std::ptrdiff_t>(consumed);
    taken.interleaved.assign(from, from + static_cast<std::ptrdiff_t>(count));
    consumed += count;
    return taken;
}

}  // namespace

void RoundAudio::convert(const std::vector<float>& mono, std::uint32_t rate, std::uint64_t upto) {
    m_mono_total += mono.size();
    m_resampler.source_rate = rate;
    m_resampler.mono.insert(m_resampler.mono.end(), mono.begin(), mono.end());
    if (upto <= m_resampler.produced) return;
    if (rate == 16000 || rate == 0) {
        // Kept as they are: the queue's front is the next sample.
        const auto count = static_cast<std::ptrdiff_t>(upto - m_resampler.produced);
        m_samples.insert(m_samples.end(), m_resampler.mono.begin(), m_resampler.mono.begin() + count);
        m_resampler.mono.erase(m_resampler.mono.begin(), m_resampler.mono.begin() + count);
        m_resampler.dropped += static_cast<std::uint64_t>(count);
        m_resampler.produced = upto;
        return;
    }
    const std::vector<float> made = resample_to_16k(m_resampler, upto);
    m_samples.insert(m_samples.end(), made.begin(), made.end());
    // The next sample reads from floor(produced * step) on, as resample_to_16k computes it;
    // every later one from there or further.
    const double step = static_cast<double>(rate) / 16000.0;
    const double next = std::floor(static_cast<double>(m_resampler.produced) * step);
    const auto needed = static_cast<std::uint64_t>(std::max(0.0, next));
    if (needed > m_resampler.dropped + MONO_DROP_MIN) {
        const std::uint64_t drop = std::min<std::uint64_t>(needed - m_resampler.dropped, m_resampler.mono.size());
        m_resampler.mono.erase(m_resampler.mono.begin(), m_resampler.mono.begin() + static_cast<std::ptrdiff_t>(drop));
        m_resampler.dropped += drop;
    }
}

void RoundAudio::follow(Guarded<CaptureBuffer>& buffer) {
    std::uint64_t consumed = m_consumed;
    auto taken = take_new(buffer, consumed, Frames::Whole);
    if (!taken || taken->rate == 0) return;
    m_consumed = consumed;
    const std::vector<float> mono = downmix_to_mono(taken->interleaved, taken->channels);
    const std::uint64_t total = m_mono_total + mono.size();
    // Only samples that the end of the recording cannot change: none that would read past
    // what is there now, and none beyond the whole recording's count at this length.
    const std::uint64_t upto = std::min(ready_16k_samples(total, taken->rate), whole_16k_samples(total, taken->rate));
    convert(mono, taken->rate, upto);
    m_speech.advance(m_samples);
}

Result<FinishedAudio> RoundAudio::finish(Guarded<CaptureBuffer>& buffer) {
    auto taken = take_new(buffer, m_consumed, Frames::All);
    if (!taken) return fail("capture lock");
    const std::vector<float> mono = downmix_to_mono(taken->interleaved, taken->channels);
    convert(mono, taken->rate, whole_16k_samples(m_mono_total + mono.size(), taken->rate));
    FinishedAudio finished;
    finished.speech = m_speech.finish(m_samples);
    finished.samples = std::move(m_samples);
    m_samples.clear();
    return finished;
}

struct AudioFollower::Shared {
    struct State {
        bool stop = false;
        bool ended = false;
        std::optional<RoundAudio> audio;  // handed over when the thread ends
    };
    Guarded<State> state;
    std::atomic<std::uint64_t> consumed{0};
    std::atomic<std::size_t> rows_counted{0};
};

AudioFollower::~AudioFollower() {
    auto state = m_shared->state.lock();
    state->stop = true;
    m_shared->state.notify_all();
}

RoundAudio AudioFollower::stop_and_take() {
    auto state = m_shared->state.lock();
    state->stop = true;
    m_shared->state.notify_all();
    state.wait([](const Shared::State& s) { return s.ended; });
    RoundAudio audio = state->audio ? std::move(*state->audio) : RoundAudio{};
    state->audio.reset();
    return audio;
}

std::uint64_t AudioFollower::consumed() const { return m_shared->consumed.load(); }

std::size_t AudioFollower::rows_counted() const { return m_shared->rows_counted.load(); }

std::shared_ptr<AudioFollower> start_audio_follower(SharedCaptureBuffer buffer, std::chrono::nanoseconds period,
                                                    VadModelCell* cell) {
    auto shared = std::make_shared<AudioFollower::Shared>();
    auto started = spawn_detached([shared, buffer = std::move(buffer), period, cell] {
        // Marks the end however the thread ends, so that stop_and_take never waits for a
        // thread that is gone (without the audio, the finish starts from the beginning).
        struct EndMark {
            AudioFollower::Shared& shared;
            ~EndMark() {
                auto state = shared.state.lock();
                state->ended = true;
                shared.state.notify_all();
            }
        } end_mark{*shared};
        RoundAudio audio(cell);
        for (;;) {
            {
                auto state = shared->state.lock();
                (void)state.wait_for(period, [](const AudioFollower::Shared::State& s) { return s.stop; });
                if (state->stop) {
                    state->audio.emplace(std::move(audio));
                    return;
                }
            }
            audio.follow(*buffer);
            shared->consumed.store(audio.consumed());
            shared->rows_counted.store(audio.rows_counted());
        }
    });
    if (!started) return nullptr;
    return std::shared_ptr<AudioFollower>(new AudioFollower(std::move(shared)));
}

}  // namespace qf
