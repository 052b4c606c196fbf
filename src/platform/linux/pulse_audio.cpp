#include "platform/linux/pulse_audio.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <vector>

#include "base/thread.hpp"
#include "platform/linux/pulse_introspect.hpp"

namespace qf {

namespace {

constexpr const char* INPUT_STREAM_NAME = "dictation";
constexpr const char* OUTPUT_STREAM_NAME = "recording reminder";

// The device's own format as one of the program's; formats the program does not write
// are played as the nearest one it does, and the server converts.
SampleFormat to_sample_format(int format) {
    switch (static_cast<pa_sample_format_t>(format)) {
        case PA_SAMPLE_U8: return SampleFormat::U8;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return SampleFormat::I32;
        default: return SampleFormat::I16;
    }
}

std::optional<pa_sample_format_t> to_pulse_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8: return PA_SAMPLE_U8;
        case SampleFormat::I16: return PA_SAMPLE_S16LE;
        case SampleFormat::I32: return PA_SAMPLE_S32LE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
        default: return std::nullopt;
    }
}

struct SimpleDeleter {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimplePtr = std::unique_ptr<pa_simple, SimpleDeleter>;

Result<SimplePtr> connect(const PulseAudioConfig& config, const std::string& device, pa_stream_direction_t direction,
                          const pa_sample_spec& spec, const pa_buffer_attr& attr) {
    if (!pa_sample_spec_valid(&spec)) return fail("unsupported stream configuration");
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, config.application_name.c_str(), direction, device.c_str(),
                                 direction == PA_STREAM_RECORD ? INPUT_STREAM_NAME : OUTPUT_STREAM_NAME, &spec, nullptr,
                                 &attr, &error);
    if (!s) return fail(pulse_error_text(error));
    return SimplePtr(s);
}

std::size_t block_frames(const PulseAudioConfig& config, std::uint32_t rate) {
    const auto frames = static_cast<std::size_t>(rate) * static_cast<std::size_t>(config.block.count()) / 1000;
    return frames == 0 ? 1 : frames;
}

class PulseInputStream final : public InputStream {
public:
    PulseInputStream(SimplePtr simple, std::size_t block_samples, InputDataCallback on_data,
                     StreamErrorCallback on_error)
        : m_simple(std::move(simple)),
          m_block_samples(block_samples),
          m_on_data(std::move(on_data)),
          m_on_error(std::move(on_error)) {}

    ~PulseInputStream() override {
        m_stop.store(true);
        // The reader wakes within one block, sees the flag and ends.
        if (m_thread.joinable()) (void)m_thread.join();
    }

    Status start() override {
        if (m_thread.joinable()) return fail("stream already started");
        int error = 0;
        // What the server recorded between opening and starting is not the user's round.
        if (pa_simple_flush(m_simple.get(), &error) < 0) return fail(pulse_error_text(error));
        auto thread = spawn_thread({}, [this] { read_loop(); });
        if (!thread) return fail(thread.error());
        m_thread = std::move(*thread);
        return {};
    }

private:
    void read_loop() {
        std::vector<float> block(m_block_samples);
        while (!m_stop.load()) {
            int error = 0;
            if (pa_simple_read(m_simple.get(), block.data(), block.size() * sizeof(float), &error) < 0) {
                m_on_error(pulse_error_text(error));
                return;
            }
            if (m_stop.load()) return;
            m_on_data(std::span<const float>(block));
        }
    }

    SimplePtr m_simple;
    std::size_t m_block_samples;
    InputDataCallback m_on_data;
    StreamErrorCallback m_on_error;
    std::atomic<bool> m_stop{false};
    ThreadHandle m_thread;
};

class PulseInputDevice final : public InputDevice {
public:
    PulseInputDevice(PulseAudioConfig config, PulseDeviceInfo info) : m_config(std::move(config)), m_info(std::move(info)) {}

    Result<InputConfig> default_config() override { return InputConfig{m_info.sample_rate, m_info.channels}; }

    Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, InputDataCallback on_data,
                                                      StreamErrorCallback on_error) override {
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX) return fail("unsupported channel count");
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
        const std::size_t samples = block_frames(m_config, config.sample_rate) * config.channels;
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(samples * sizeof(float));
        auto simple = connect(m_config, m_info.name, PA_STREAM_RECORD, spec, attr);
        if (!simple) return fail(simple.error());
        return std::unique_ptr<InputStream>(
            std::make_unique<PulseInputStream>(std::move(*simple), samples, std::move(on_data), std::move(on_error)));
    }

private:
    PulseAudioConfig m_config;
    PulseDeviceInfo m_info;
};

class PulseOutputStream final : public OutputStream {
public:
    PulseOutputStream(SimplePtr simple, OutputConfig config, std::size_t block_samples, OutputDataCallback on_data,
                      OutputErrorCallback on_error)
        : m_simple(std::move(simple)),
          m_config(config),
          m_block_samples(block_samples),
          m_on_data(std::move(on_data)),
          m_on_error(std::move(on_error)) {}

    ~PulseOutputStream() override {
        m_stop.store(true);
        // The writer blocks at most until the server has room for one block.
        if (m_thread.joinable()) (void)m_thread.join();
    }

    Status start() override {
        if (m_thread.joinable()) return fail("stream already started");
        auto thread = spawn_thread({}, [this] { write_loop(); });
        if (!thread) return fail(thread.error());
        m_thread = std::move(*thread);
        return {};
    }

private:
    void write_loop() {
        const std::size_t bytes = m_block_samples * sample_format_bytes(m_config.format);
        std::vector<std::uint64_t> storage((bytes + 7) / 8);  // aligned for every sample type
        while (!m_stop.load()) {
            m_on_data(output_block(m_config.format, storage.data(), m_block_samples));
            int error = 0;
            if (pa_simple_write(m_simple.get(), storage.data(), bytes, &error) < 0) {
                m_on_error(pulse_error_text(error));
                return;
            }
        }
    }

    SimplePtr m_simple;
    OutputConfig m_config;
    std::size_t m_block_samples;
    OutputDataCallback m_on_data;
    OutputErrorCallback m_on_error;
    std::atomic<bool> m_stop{false};
    ThreadHandle m_thread;
};

class PulseOutputDevice final : public OutputDevice {
public:
    PulseOutputDevice(PulseAudioConfig config, PulseDeviceInfo info) : m_config(std::move(config)), m_info(std::move(info)) {}

    Result<OutputConfig> default_config() override {
        return OutputConfig{m_info.sample_rate, m_info.channels, to_sample_format(m_info.sample_format)};
    }

    Result<std::unique_ptr<OutputStream>> build_stream(const OutputConfig& config, OutputDataCallback on_data,
                                                       OutputErrorCallback on_error) override {
        auto format = to_pulse_format(config.format);
        if (!format) return fail("unsupported sample format " + std::string(sample_format_name(config.format)));
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX) return fail("unsupported channel count");
        pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
        const std::size_t samples = block_frames(m_config, config.sample_rate) * config.channels;
        const auto block_bytes = static_cast<std::uint32_t>(samples * sample_format_bytes(config.format));
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // A short buffer, so that a cancel silences the tone within a few blocks.
        attr.tlength = block_bytes * 4;
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = block_bytes;
        attr.fragsize = static_cast<std::uint32_t>(-1);
        auto simple = connect(m_config, m_info.name, PA_STREAM_PLAYBACK, spec, attr);
        if (!simple) return fail(simple.error());
        return std::unique_ptr<OutputStream>(std::make_unique<PulseOutputStream>(
            std::move(*simple), config, samples, std::move(on_data), std::move(on_error)));
    }

private:
    PulseAudioConfig m_config;
    PulseDeviceInfo m_info;
};

}  // namespace

std::unique_ptr<InputDevice> PulseAudioInput::default_device() {
    auto found = pulse_find_device(PulseDirection::Source, m_config.device, m_config.application_name,
                                   m_config.query_timeout);
    if (!found || !*found) return nullptr;
    return std::make_unique<PulseInputDevice>(m_config, std::move(**found));
}

std::unique_ptr<OutputDevice> PulseAudioOutput::default_device() {
    auto found = pulse_find_device(PulseDirection::Sink, m_config.device, m_config.application_name,
                                   m_config.query_timeout);
    if (!found || !*found) return nullptr;
    return std::make_unique<PulseOutputDevice>(m_config, std::move(**found));
}

}  // namespace qf
