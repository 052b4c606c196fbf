/*
 * Devices, streams and the speaker share one locked state, so recordings outlive the streams that
 * made them. Building a stream appends an entry to the list, and the stream finds it again by
 * index. Starting it spawns a thread that pulls a block from the callback, appends the bytes to
 * that entry and waits until the next block is due. Destroying the stream stops and joins the
 * thread before stamping the end time.
 */
#include "platform/fake/recording_speaker.hpp"

#include "base/guarded.hpp"
#include "base/thread.hpp"

namespace qf {

struct RecordingSpeaker::Shared {
    struct State {
        OutputConfig config{48000, 2, SampleFormat::F32};
        std::size_t block_frames = 0;
        double speed = 1.0;
        bool no_device = false;
        std::optional<std::string> config_error, build_error, start_error;
        // Entries are appended and never removed, which keeps the indexes held by streams valid.
        std::vector<Played> streams;
        // Counts streams from build to destruction, whether or not they were started.
        int open = 0;
    };
    Guarded<State> state;
};

namespace {

class RecordingOutputStream final : public OutputStream {
public:
    RecordingOutputStream(std::shared_ptr<RecordingSpeaker::Shared> shared, std::size_t index, OutputConfig config,
                          OutputDataCallback on_data)
        : m_shared(std::move(shared)), m_index(index), m_config(config), m_on_data(std::move(on_data)) {}

    ~RecordingOutputStream() override {
        // The thread uses this object and takes the state lock, so it must be joined before the
        // members go away and before the lock is taken here. Joining first also means no bytes
        // arrive after dropped_at. A stream that was never started has nothing to join.
        m_stop.set(true);
        m_stop.notify_all();
        if (m_thread.joinable()) (void)m_thread.join();
        auto state = m_shared->state.lock();
        state->streams[m_index].dropped_at = std::chrono::steady_clock::now();
        --state->open;
    }

    Status start() override {
        std::size_t block_frames = 0;
        double speed = 1.0;
        {
            auto state = m_shared->state.lock();
            if (state->start_error) return fail(*state->start_error);
            state->streams[m_index].started_at = std::chrono::steady_clock::now();
            // At 48000 Hz the default is 480 frames. The minimum of 1 matters for rates below 100,
            // where the division gives 0 and the thread would wait no time between blocks.
            block_frames = state->block_frames == 0 ? std::max<std::uint32_t>(1, m_config.sample_rate / 100)
                                                    : state->block_frames;
            // Block size and speed are read once here, so later changes to the settings do not
            // affect a running stream.
            speed = state->speed > 0.0 ? state->speed : 1.0;
        }
        m_thread = TRY(spawn_thread({}, [this, block_frames, speed] { run(block_frames, speed); }));
        return {};
    }

private:
    void run(std::size_t block_frames, double speed) {
        const std::size_t samples = block_frames * (m_config.channels == 0 ? 1 : m_config.channels);
        const std::size_t width = sample_format_bytes(m_config.format);
        // 8-byte elements keep every sample type aligned.
        std::vector<std::uint64_t> storage((samples * width + 7) / 8);
        // 480 frames at 48000 Hz last 10 ms, or 1 ms at speed 10.
        const auto block_time = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(block_frames) / m_config.sample_rate / speed));
        auto due = std::chrono::steady_clock::now();
        for (;;) {
            // Clears the previous block, so samples the callback leaves untouched are recorded as
            // zero bytes.
            std::fill(storage.begin(), storage.end(), 0);
            // Called without the state lock, so a slow callback does not hold up tests that read
            // the recordings.
            m_on_data(output_block(m_config.format, storage.data(), samples));
            {
                auto state = m_shared->state.lock();
                auto& bytes = state->streams[m_index].bytes;
                const auto* first = reinterpret_cast<const unsigned char*>(storage.data());
                bytes.insert(bytes.end(), first, first + samples * width);
            }
            // Advancing from the previous due time, not from now, keeps the time spent in the
            // callback from adding up as drift.
            due += block_time;
            // A stop request ends the wait early. It is checked after a block is recorded, so a
            // thread that runs records at least one.
            if (m_stop.lock().wait_until(due, [](bool stop) { return stop; })) return;
        }
    }

    std::shared_ptr<RecordingSpeaker::Shared> m_shared;
    std::size_t m_index;
    OutputConfig m_config;
    OutputDataCallback m_on_data;
    ThreadHandle m_thread;
    Guarded<bool> m_stop{false};
};

class RecordingOutputDevice final : public OutputDevice {
public:
    explicit RecordingOutputDevice(std::shared_ptr<RecordingSpeaker::Shared> shared) : m_shared(std::move(shared)) {}

    Result<OutputConfig> default_config() override {
        auto state = m_shared->state.lock();
        if (state->config_error) return fail(*state->config_error);
        return state->config;
    }

    Result<std::unique_ptr<OutputStream>> build_stream(const OutputConfig& config, OutputDataCallback on_data,
                                                       OutputErrorCallback) override {
        std::size_t index = 0;
        {
            auto state = m_shared->state.lock();
            if (state->build_error) return fail(*state->build_error);
            // A rate of 0 would make the block time a division by zero.
            if (config.sample_rate == 0) return fail("unsupported stream configuration");
            // Taken under the same lock as the push, so two streams built at once cannot get the
            // same index.
            index = state->streams.size();
            state->streams.push_back(RecordingSpeaker::Played{config, std::nullopt, std::nullopt, {}});
            ++state->open;
        }
        return std::unique_ptr<OutputStream>(
            std::make_unique<RecordingOutputStream>(m_shared, index, config, std::move(on_data)));
    }

private:
    std::shared_ptr<RecordingSpeaker::Shared> m_shared;
};

}  // namespace

RecordingSpeaker::RecordingSpeaker() : m_shared(std::make_shared<Shared>()) {}
RecordingSpeaker::~RecordingSpeaker() = default;

std::unique_ptr<OutputDevice> RecordingSpeaker::default_device() {
    if (auto state = m_shared->state.lock(); state->no_device) return nullptr;
    return std::make_unique<RecordingOutputDevice>(m_shared);
}

// Each setter replaces one field under the lock. A failure text stays in force until it is set to
// nullopt.
#define QF_SET(name, type, field) \
    void RecordingSpeaker::name(type value) { \
        auto state = m_shared->state.lock(); \
        state->field = std::move(value); \
    }
QF_SET(set_config, OutputConfig, config)
QF_SET(set_block_frames, std::size_t, block_frames)
QF_SET(set_speed, double, speed)
QF_SET(set_no_device, bool, no_device)
QF_SET(fail_config, std::optional<std::string>, config_error)
QF_SET(fail_build, std::optional<std::string>, build_error)
QF_SET(fail_start, std::optional<std::string>, start_error)
#undef QF_SET

std::vector<RecordingSpeaker::Played> RecordingSpeaker::streams() const {
    // Returns a copy, bytes included, so the caller can inspect it while streams go on recording.
    auto state = m_shared->state.lock();
    return state->streams;
}

int RecordingSpeaker::streams_open() const { auto state = m_shared->state.lock(); return state->open; }

}  // namespace qf
