#include "platform/fake/file_microphone.hpp"

#include <condition_variable>
#include <mutex>

#include "base/thread.hpp"

namespace qf {

struct FileMicrophone::Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const WavAudio> source = std::make_shared<const WavAudio>(WavAudio{48000, 1, {}});
    std::size_t block_frames = 0;
    double speed = 1.0;
    bool no_device = false;
    std::optional<std::string> config_error, build_error, start_error, stream_error;
    bool delivers_nothing = false;
    int built = 0, started = 0, open = 0, played = 0;
};

namespace {

class FileInputStream final : public InputStream {
public:
    FileInputStream(std::shared_ptr<FileMicrophone::Shared> shared, InputDataCallback on_data,
                    StreamErrorCallback on_error)
        : m_shared(std::move(shared)), m_on_data(std::move(on_data)), m_on_error(std::move(on_error)) {}

    ~FileInputStream() override {
        {
            std::lock_guard lock(m_shared->mutex);
            m_stop = true;
            --m_shared->open;
        }
        m_shared->changed.notify_all();
        if (m_thread.joinable()) (void)m_thread.join();
    }

    Status start() override {
        std::shared_ptr<const WavAudio> source;
        std::size_t block_frames = 0;
        double speed = 1.0;
        bool nothing = false;
        std::optional<std::string> stream_error;
        {
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->start_error) return fail(*m_shared->start_error);
            ++m_shared->started;
            source = m_shared->source;
            block_frames = m_shared->block_frames == 0 ? std::max<std::size_t>(1, source->sample_rate / 100)
                                                       : m_shared->block_frames;
            speed = m_shared->speed;
            nothing = m_shared->delivers_nothing;
            stream_error = m_shared->stream_error;
        }
        auto thread = spawn_thread({}, [this, source, block_frames, speed, nothing, stream_error] {
            run(*source, block_frames, speed, nothing, stream_error);
        });
        if (!thread) return fail(thread.error());
        m_thread = std::move(*thread);
        return {};
    }

private:
    void run(const WavAudio& source, std::size_t block_frames, double speed, bool nothing,
             const std::optional<std::string>& stream_error) {
        if (stream_error) m_on_error(*stream_error);
        if (nothing) {
            std::unique_lock lock(m_shared->mutex);
            m_shared->changed.wait(lock, [&] { return m_stop; });
            return;
        }
        const std::size_t channels = source.channels == 0 ? 1 : source.channels;
        const std::size_t block = block_frames * channels;
        const auto begin = std::chrono::steady_clock::now();
        std::size_t frames_done = 0;
        for (std::size_t at = 0; at < source.samples.size(); at += block) {
            if (speed > 0.0) {
                const auto due = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(static_cast<double>(frames_done) /
                                                                           source.sample_rate / speed));
                std::unique_lock lock(m_shared->mutex);
                if (m_shared->changed.wait_until(lock, due, [&] { return m_stop; })) return;
            } else {
                std::lock_guard lock(m_shared->mutex);
                if (m_stop) return;
            }
            const std::size_t n = std::min(block, source.samples.size() - at);
            m_on_data(std::span<const float>(source.samples.data() + at, n));
            frames_done += n / channels;
        }
        {
            std::lock_guard lock(m_shared->mutex);
            ++m_shared->played;
        }
        m_shared->changed.notify_all();
    }

    std::shared_ptr<FileMicrophone::Shared> m_shared;
    InputDataCallback m_on_data;
    StreamErrorCallback m_on_error;
    ThreadHandle m_thread;
    bool m_stop = false;  // guarded by the shared mutex
};

class FileInputDevice final : public InputDevice {
public:
    explicit FileInputDevice(std::shared_ptr<FileMicrophone::Shared> shared) : m_shared(std::move(shared)) {}

    Result<InputConfig> default_config() override {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->config_error) return fail(*m_shared->config_error);
        return InputConfig{m_shared->source->sample_rate, m_shared->source->channels};
    }

    Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, InputDataCallback on_data,
                                                      StreamErrorCallback on_error) override {
        {
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->build_error) return fail(*m_shared->build_error);
            if (config.sample_rate != m_shared->source->sample_rate || config.channels != m_shared->source->channels) {
                return fail("unsupported stream configuration");
            }
            ++m_shared->built;
            ++m_shared->open;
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
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->no_device) return nullptr;
    }
    return std::make_unique<FileInputDevice>(m_shared);
}

void FileMicrophone::set_source(WavAudio audio) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->source = std::make_shared<const WavAudio>(std::move(audio));
}

#define QF_SET(name, type, field)                    \
    void FileMicrophone::name(type value) {          \
        std::lock_guard lock(m_shared->mutex);       \
        m_shared->field = std::move(value);          \
    }
QF_SET(set_block_frames, std::size_t, block_frames)
QF_SET(set_speed, double, speed)
QF_SET(set_no_device, bool, no_device)
QF_SET(fail_config, std::optional<std::string>, config_error)
QF_SET(fail_build, std::optional<std::string>, build_error)
QF_SET(fail_start, std::optional<std::string>, start_error)
QF_SET(set_delivers_nothing, bool, delivers_nothing)
QF_SET(set_stream_error, std::optional<std::string>, stream_error)
#undef QF_SET

int FileMicrophone::streams_built() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->built;
}
int FileMicrophone::streams_started() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->started;
}
int FileMicrophone::streams_open() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->open;
}

bool FileMicrophone::wait_until_played(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, timeout, [&] { return m_shared->played >= count; });
}

}  // namespace qf
