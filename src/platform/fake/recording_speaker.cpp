#include "platform/fake/recording_speaker.hpp"

#include <condition_variable>
#include <mutex>

#include "base/thread.hpp"

namespace qf {

struct RecordingSpeaker::Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    OutputConfig config{48000, 2, SampleFormat::F32};
    std::size_t block_frames = 0;
    double speed = 1.0;
    bool no_device = false;
    std::optional<std::string> config_error, build_error, start_error;
    std::vector<Played> streams;
    int open = 0;
};

namespace {

class RecordingOutputStream final : public OutputStream {
public:
    RecordingOutputStream(std::shared_ptr<RecordingSpeaker::Shared> shared, std::size_t index, OutputConfig config,
                          OutputDataCallback on_data)
        : m_shared(std::move(shared)), m_index(index), m_config(config), m_on_data(std::move(on_data)) {}

    ~RecordingOutputStream() override {
        {
            std::lock_guard lock(m_shared->mutex);
            m_stop = true;
        }
        m_shared->changed.notify_all();
        if (m_thread.joinable()) (void)m_thread.join();
        std::lock_guard lock(m_shared->mutex);
        m_shared->streams[m_index].dropped_at = std::chrono::steady_clock::now();
        --m_shared->open;
    }

    Status start() override {
        std::size_t block_frames = 0;
        double speed = 1.0;
        {
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->start_error) return fail(*m_shared->start_error);
            m_shared->streams[m_index].started_at = std::chrono::steady_clock::now();
            block_frames = m_shared->block_frames == 0 ? std::max<std::uint32_t>(1, m_config.sample_rate / 100)
                                                       : m_shared->block_frames;
            speed = m_shared->speed > 0.0 ? m_shared->speed : 1.0;
        }
        auto thread = spawn_thread({}, [this, block_frames, speed] { run(block_frames, speed); });
        if (!thread) return fail(thread.error());
        m_thread = std::move(*thread);
        return {};
    }

private:
    void run(std::size_t block_frames, double speed) {
        const std::size_t samples = block_frames * (m_config.channels == 0 ? 1 : m_config.channels);
        const std::size_t width = sample_format_bytes(m_config.format);
        // 8-byte elements keep every sample type aligned.
        std::vector<std::uint64_t> storage((samples * width + 7) / 8);
        const auto block_time = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(block_frames) / m_config.sample_rate / speed));
        auto due = std::chrono::steady_clock::now();
        for (;;) {
            std::fill(storage.begin(), storage.end(), 0);
            m_on_data(output_block(m_config.format, storage.data(), samples));
            {
                std::lock_guard lock(m_shared->mutex);
                auto& bytes = m_shared->streams[m_index].bytes;
                const auto* first = reinterpret_cast<const unsigned char*>(storage.data());
                bytes.insert(bytes.end(), first, first + samples * width);
            }
            due += block_time;
            std::unique_lock lock(m_shared->mutex);
            if (m_shared->changed.wait_until(lock, due, [&] { return m_stop; })) return;
        }
    }

    std::shared_ptr<RecordingSpeaker::Shared> m_shared;
    std::size_t m_index;
    OutputConfig m_config;
    OutputDataCallback m_on_data;
    ThreadHandle m_thread;
    bool m_stop = false;  // guarded by the shared mutex
};

class RecordingOutputDevice final : public OutputDevice {
public:
    explicit RecordingOutputDevice(std::shared_ptr<RecordingSpeaker::Shared> shared) : m_shared(std::move(shared)) {}

    Result<OutputConfig> default_config() override {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->config_error) return fail(*m_shared->config_error);
        return m_shared->config;
    }

    Result<std::unique_ptr<OutputStream>> build_stream(const OutputConfig& config, OutputDataCallback on_data,
                                                       OutputErrorCallback) override {
        std::size_t index = 0;
        {
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->build_error) return fail(*m_shared->build_error);
            if (config.sample_rate == 0) return fail("unsupported stream configuration");
            index = m_shared->streams.size();
            m_shared->streams.push_back(RecordingSpeaker::Played{config, std::nullopt, std::nullopt, {}});
            ++m_shared->open;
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
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->no_device) return nullptr;
    }
    return std::make_unique<RecordingOutputDevice>(m_shared);
}

#define QF_SET(name, type, field)                    \
    void RecordingSpeaker::name(type value) {        \
        std::lock_guard lock(m_shared->mutex);       \
        m_shared->field = std::move(value);          \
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
    std::lock_guard lock(m_shared->mutex);
    return m_shared->streams;
}

int RecordingSpeaker::streams_open() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->open;
}

}  // namespace qf
