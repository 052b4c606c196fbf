/*
 * Plays stored audio through the device and stream interfaces, with one thread per started stream.
 * A device reports the source's format and builds streams only for that format; starting a stream
 * copies the current settings and hands them to its thread, which paces the blocks and calls back.
 * Microphone, devices and streams share one locked state holding the settings and counters, and a
 * separate stop flag in each stream ends its thread.
 */
#include "platform/fake/file_microphone.hpp"

#include "base/guarded.hpp"
#include "base/thread.hpp"

namespace qf {

// Owned jointly by the microphone, its devices and their streams, so a stream can still update the
// counters after the microphone is gone.
struct FileMicrophone::Shared {
    struct State {
        std::shared_ptr<const WavAudio> source = std::make_shared<const WavAudio>(WavAudio{48000, 1, {}});
        std::size_t block_frames = 0;
        double speed = 1.0;
        bool no_device = false;
        std::optional<InputError> config_error, build_error, start_error;
        std::optional<std::string> stream_error;
        bool delivers_nothing = false;
        int built = 0, started = 0, open = 0, played = 0;
    };
    Guarded<State> state;
};

namespace {

using State = FileMicrophone::Shared::State;

InputError unavailable(std::string detail) { return {InputFailure::Unavailable, std::move(detail)}; }

class FileInputStream final : public InputStream {
public:
    FileInputStream(std::shared_ptr<FileMicrophone::Shared> shared, InputDataCallback on_data,
                    StreamErrorCallback on_error)
        : m_shared(std::move(shared)), m_on_data(std::move(on_data)), m_on_error(std::move(on_error)) {}

    // Raises the stop flag first, so a thread waiting for its next block wakes at once, then joins
    // it, so no callback runs after destruction.
    ~FileInputStream() override {
        m_stop.set(true);
        m_stop.notify_all();
        {
            // The lock must be released before the join: the thread takes the same lock to count a
            // finished playback, and joining while holding it would deadlock.
            auto state = m_shared->state.lock();
            --state->open;
        }
        if (m_thread.joinable()) (void)m_thread.join();
    }

    Result<void, InputError> start() override {
        std::shared_ptr<const WavAudio> source;
        std::size_t block_frames = 0;
        double speed = 1.0;
        bool nothing = false;
        std::optional<std::string> stream_error;
        {
            auto state = m_shared->state.lock();
            if (state->start_error) return fail(*state->start_error);
            ++state->started;
            // Shares ownership of the audio, so a later set_source doesn't disturb this stream.
            source = state->source;
            // A 48000 Hz source gives 480 frames. The minimum of 1 covers rates below 100, where
            // the division gives 0 and the play loop would never advance.
            block_frames = state->block_frames == 0 ? std::max<std::size_t>(1, source->sample_rate / 100)
                                                    : state->block_frames;
            speed = state->speed;
            nothing = state->delivers_nothing;
            stream_error = state->stream_error;
        }
        auto thread = spawn_thread({}, [this, source, block_frames, speed, nothing, stream_error] {
            run(*source, block_frames, speed, nothing, stream_error);
        });
        if (!thread) return fail(unavailable(thread.error()));
        m_thread = std::move(*thread);
        return {};
    }

private:
    static bool stopped(bool stop) { return stop; }

    void run(const WavAudio& source, std::size_t block_frames, double speed, bool nothing,
             const std::optional<std::string>& stream_error) {
        // The error does not end the stream; delivery goes on as configured.
        if (stream_error) m_on_error(*stream_error);
        if (nothing) {
            // Stays alive without a callback until the destructor sets the flag; such a stream
            // never counts as played.
            m_stop.lock().wait(stopped);
            return;
        }
        // Treating zero channels as one keeps the block size above zero and the division by
        // channels below valid.
        const std::size_t channels = source.channels == 0 ? 1 : source.channels;
        const std::size_t block = block_frames * channels;
        const auto begin = std::chrono::steady_clock::now();
        std::size_t frames_done = 0;
        for (std::size_t at = 0; at < source.samples.size(); at += block) {
            if (speed > 0.0) {
                // Due times are measured from the start, so a slow callback does not add up to
                // drift. After 480 frames at 48000 Hz and speed 4, the next block is due at 2.5
                // ms; the first is due immediately.
                const auto due = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(static_cast<double>(frames_done) /
                                                                           source.sample_rate / speed));
                if (m_stop.lock().wait_until(due, stopped)) return;
            } else if (m_stop.copy()) {
                return;
            }
            // The last block may be shorter: 1000 mono samples in blocks of 480 arrive as 480, 480
            // and 40.
            const std::size_t n = std::min(block, source.samples.size() - at);
            m_on_data(std::span<const float>(source.samples.data() + at, n));
            frames_done += n / channels;
        }
        // Reached only when the whole source was delivered, since a stop returns earlier. An empty
        // source gets here at once.
        auto state = m_shared->state.lock();
        ++state->played;
        m_shared->state.notify_all();
    }

    std::shared_ptr<FileMicrophone::Shared> m_shared;
    InputDataCallback m_on_data;
    StreamErrorCallback m_on_error;
    ThreadHandle m_thread;
    Guarded<bool> m_stop{false};
};

class FileInputDevice final : public InputDevice {
public:
    explicit FileInputDevice(std::shared_ptr<FileMicrophone::Shared> shared) : m_shared(std::move(shared)) {}

    Result<InputConfig, InputError> default_config() override {
        auto state = m_shared->state.lock();
        if (state->config_error) return fail(*state->config_error);
        return InputConfig{state->source->sample_rate, state->source->channels};
    }

    Result<std::unique_ptr<InputStream>, InputError> build_stream(const InputConfig& config, InputDataCallback on_data,
                                                                  StreamErrorCallback on_error) override {
        {
            auto state = m_shared->state.lock();
            if (state->build_error) return fail(*state->build_error);
            // Compared with the source as it is now, so a configuration obtained before a change
            // to another rate or channel count is refused.
            if (config.sample_rate != state->source->sample_rate || config.channels != state->source->channels) {
                return fail(unavailable("unsupported stream configuration"));
            }
            ++state->built;
            // Balanced by the decrement in the stream's destructor.
            ++state->open;
        }
        return std::unique_ptr<InputStream>(
            std::make_unique<FileInputStream>(m_shared, std::move(on_data), std::move(on_error)));
    }

private:
    std::shared_ptr<FileMicrophone::Shared> m_shared;
};

}  // namespace

FileMicrophone::FileMicrophone() : m_shared(std::make_shared<Shared>()) {}
FileMicrophone::~FileMicrophone() = default;

std::unique_ptr<InputDevice> FileMicrophone::default_device() {
    if (auto state = m_shared->state.lock(); state->no_device) return nullptr;
    return std::make_unique<FileInputDevice>(m_shared);
}

void FileMicrophone::set_source(WavAudio audio) {
    auto state = m_shared->state.lock();
    // Replaces the audio object instead of editing it, because running streams may still be
    // reading the old one.
    state->source = std::make_shared<const WavAudio>(std::move(audio));
}

// Each generated setter stores its value under the lock. Errors stay armed until cleared with an
// empty optional, and settings copied by start affect only streams started later.
#define QF_SET(name, type, field) \
    void FileMicrophone::name(type value) { \
        auto state = m_shared->state.lock(); \
        state->field = std::move(value); \
    }
QF_SET(set_block_frames, std::size_t, block_frames)
QF_SET(set_speed, double, speed)
QF_SET(set_no_device, bool, no_device)
QF_SET(fail_config, std::optional<InputError>, config_error)
QF_SET(fail_build, std::optional<InputError>, build_error)
QF_SET(fail_start, std::optional<InputError>, start_error)
QF_SET(set_delivers_nothing, bool, delivers_nothing)
QF_SET(set_stream_error, std::optional<std::string>, stream_error)
#undef QF_SET

int FileMicrophone::streams_built() const { auto state = m_shared->state.lock(); return state->built; }
int FileMicrophone::streams_started() const { auto state = m_shared->state.lock(); return state->started; }
int FileMicrophone::streams_open() const { auto state = m_shared->state.lock(); return state->open; }

// The count covers the microphone's whole life, so earlier streams are included: after one
// finished playback, waiting for the second needs a count of 2.
bool FileMicrophone::wait_until_played(int count, std::chrono::milliseconds timeout) {
    return m_shared->state.lock().wait_for(timeout, [count](const State& state) { return state.played >= count; });
}

}  // namespace qf
