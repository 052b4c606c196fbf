/*
 * Turns the PulseAudio server's source or sink into the program's input and output devices, and
 * runs a blocking connection to it on a thread per stream. A device lookup yields a device object,
 * whose build_stream opens the connection and puts it with the callbacks into a shared core;
 * start() then spawns the thread that moves one block after another. Stream object and thread both
 * own the core, so either may go first. The core's lock covers the callbacks and the stop flag,
 * while the blocking read or write runs outside it, so that a drop can get in.
 */
#include "platform/linux/pulse_audio.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <vector>

#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "platform/linux/pulse_introspect.hpp"

namespace qf {

namespace {

// Stream names as the server's volume tools show them; connect() picks one by direction.
constexpr const char* INPUT_STREAM_NAME = "dictation";
constexpr const char* OUTPUT_STREAM_NAME = "recording reminder";

// The device's own format as one of the program's; formats the program does not write
// are played as the nearest one it does, and the server converts.
SampleFormat to_sample_format(int format) {
    // 16-bit samples, the companded formats and the -1 of an unfilled PulseDeviceInfo all end in
    // the default branch as I16.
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

// The wire format for a block the callback fills. Whatever has no counterpart here yields nothing,
// and build_stream refuses it before it opens a connection.
std::optional<pa_sample_format_t> to_pulse_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8: return PA_SAMPLE_U8;
        case SampleFormat::I16: return PA_SAMPLE_S16LE;
        case SampleFormat::I32: return PA_SAMPLE_S32LE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
        default: return std::nullopt;
    }
}

// pa_simple_free also closes the connection. No drain is asked for first, so sound still buffered
// for playback is cut off, not played out.
struct SimpleDeleter {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimplePtr = std::unique_ptr<pa_simple, SimpleDeleter>;

// Fails as the microphone reports it; the speaker passes the detail on.
Result<SimplePtr, InputError> connect(const PulseAudioConfig& config, const std::string& device,
                                      pa_stream_direction_t direction, const pa_sample_spec& sample_format,
                                      const pa_buffer_attr& attr) {
    // Rejects a zero or excessive rate here, with a clear text, before the server is contacted.
    if (!pa_sample_spec_valid(&sample_format)) {
        return fail(InputError{InputFailure::Unavailable, "unsupported stream configuration"});
    }
    int error = 0;
    // The first null means the default server, the later one the default channel map for the
    // channel count. The call blocks until the stream is ready or has failed.
    pa_simple* s = pa_simple_new(nullptr, config.application_name.c_str(), direction, device.c_str(),
                                 direction == PA_STREAM_RECORD ? INPUT_STREAM_NAME : OUTPUT_STREAM_NAME, &sample_format, nullptr,
                                 &attr, &error);
    if (!s) return fail(pulse_input_error(error));
    return SimplePtr(s);
}

InputError unavailable(std::string detail) { return {InputFailure::Unavailable, std::move(detail)}; }

// Frames in one block, rounded down: 48000 Hz and 10 ms give 480, 11025 Hz gives 110. A rate too
// low for a whole frame, such as 50 Hz, gives 1, since an empty block would leave the loops
// nothing to wait for.
std::size_t block_frames(const PulseAudioConfig& config, std::uint32_t rate) {
    const auto frames = static_cast<std::size_t>(rate) * static_cast<std::size_t>(config.block.count()) / 1000;
    return frames == 0 ? 1 : frames;
}

// What a stream shares with its thread. The connection and the callbacks live here, so a
// thread stuck in a blocking read or write (a source that stopped delivering) can outlive
// the stream object and free them itself once the call returns.
struct StreamFlags {
    bool stopped = false;   // set by the drop
    bool finished = false;  // set by the thread as it ends
};

// Held by shared_ptr in the stream object and in its thread's lambda; whichever lets go last frees
// the connection and the callbacks.
template <class DataCallback, class ErrorCallback>
struct StreamCore {
    SimplePtr simple;
    DataCallback on_data;
    ErrorCallback on_error;
    // Held around every callback and around setting `stopped`: once a drop has set it, no
    // callback runs again.
    Guarded<StreamFlags> flags;

    // The thread's last step on the core, reached on a stop and on an error alike. It wakes the
    // wait in stop_stream_thread and takes the lock itself; both loops have released theirs by
    // then, as their holders end with the loop body.
    void finish() {
        auto held = flags.lock();
        held->finished = true;
        flags.notify_all();
    }
};

// Stops the stream's thread: joined when it ends within the grace time (one block, as a
// rule); otherwise left to end by itself when its blocking call returns.
template <class Core>
void stop_stream_thread(Core& core, ThreadHandle& thread, std::chrono::milliseconds grace) {
    bool ended = false;
    {
        // Waits for a callback that is running, since that holds the same lock, so a slow callback
        // adds to the grace time. A callback must not destroy its own stream: the drop would then
        // wait for the very thread it runs on.
        auto flags = core.flags.lock();
        flags->stopped = true;
        // A stream that was never started has no thread to wait for.
        if (!thread.joinable()) return;
        ended = flags.wait_for(grace, [](const StreamFlags& f) { return f.finished; });
    }
    // Joined outside the lock. With `finished` set, the thread has nothing left to do but return,
    // so the join is short.
    if (ended) {
        (void)thread.join();
    } else {
        // The thread keeps its own reference to the core, so it can go on using the connection
        // after the stream object is gone.
        thread.detach();
    }
}

using InputCore = StreamCore<InputDataCallback, StreamErrorCallback>;
using OutputCore = StreamCore<OutputDataCallback, OutputErrorCallback>;

// Records float samples and hands them to the callback block by block; the connection is already
// open when the object is made, but nothing is read before start().
class PulseInputStream final : public InputStream {
public:
    PulseInputStream(std::shared_ptr<InputCore> core, std::size_t block_samples, std::chrono::milliseconds stop_grace)
        : m_core(std::move(core)), m_block_samples(block_samples), m_stop_grace(stop_grace) {}

    ~PulseInputStream() override { stop_stream_thread(*m_core, m_thread, m_stop_grace); }

    // Refuses a second start while a thread is held, which would otherwise overwrite the handle of
    // a thread still to be joined.
    Result<void, InputError> start() override {
        if (m_thread.joinable()) return fail(unavailable("stream already started"));
        // Captures the core and the block size, not `this`: a detached thread outlives the stream
        // object.
        auto thread = spawn_thread({}, [core = m_core, samples = m_block_samples] { read_loop(*core, samples); });
        if (!thread) return fail(unavailable(thread.error()));
        m_thread = std::move(*thread);
        return {};
    }

private:
    // Blocks in the read without the lock, then takes it to look at `stopped` and deliver. A read
    // error is reported once and ends the loop.
    static void read_loop(InputCore& core, std::size_t block_samples) {
        std::vector<float> block(block_samples);
        for (;;) {
            // Spares a further blocking read when the drop came after the last delivery.
            if (core.flags.copy().stopped) break;
            int error = 0;
            // Returns once the whole block is filled, so the callback gets full blocks and no
            // partial ones.
            const int read = pa_simple_read(core.simple.get(), block.data(), block.size() * sizeof(float), &error);
            auto flags = core.flags.lock();
            // The drop may have come while the read was blocked; that block is then discarded, and
            // so is a read error.
            if (flags->stopped) break;
            if (read < 0) {
                core.on_error(pulse_error_text(error));
                break;
            }
            core.on_data(std::span<const float>(block));
        }
        core.finish();
    }

    std::shared_ptr<InputCore> m_core;
    // Counts samples over all channels, not frames: 480 stereo frames are 960.
    std::size_t m_block_samples;
    std::chrono::milliseconds m_stop_grace;
    ThreadHandle m_thread;
};

class PulseInputDevice final : public InputDevice {
public:
    PulseInputDevice(PulseAudioConfig config, PulseDeviceInfo info) : m_config(std::move(config)), m_info(std::move(info)) {}

    // The source's own rate and channel count. The sample format is left out, as recording is in
    // float whatever the device uses.
    Result<InputConfig, InputError> default_config() override {
        return InputConfig{m_info.sample_rate, m_info.channels};
    }

    Result<std::unique_ptr<InputStream>, InputError> build_stream(const InputConfig& config, InputDataCallback on_data,
                                                                  StreamErrorCallback on_error) override {
        // Checked before the count is narrowed to 8 bits below, where 258 would pass as 2.
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX) {
            return fail(unavailable("unsupported channel count"));
        }
        pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
        const std::size_t samples = block_frames(m_config, config.sample_rate) * config.channels;
        // A field of -1 leaves the choice to the server. Of these, tlength, prebuf and minreq
        // matter for playback alone.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        // Asks the server to deliver in pieces of one block, so that a read does not wait for a
        // larger fragment. Mono at 48000 Hz and 10 ms makes 480 samples, 1920 bytes.
        attr.fragsize = static_cast<std::uint32_t>(samples * sizeof(float));
        auto simple = TRY(connect(m_config, m_info.name, PA_STREAM_RECORD, sample_format, attr));
        // The core is complete before the stream exists, as the thread reads it without further
        // setup.
        auto core = std::make_shared<InputCore>();
        core->simple = std::move(simple);
        core->on_data = std::move(on_data);
        core->on_error = std::move(on_error);
        return std::unique_ptr<InputStream>(std::make_unique<PulseInputStream>(std::move(core), samples, m_config.stop_grace));
    }

private:
    PulseAudioConfig m_config;
    PulseDeviceInfo m_info;
};

// The playback counterpart of PulseInputStream: the thread pulls a block from the callback, then
// writes it to the server.
class PulseOutputStream final : public OutputStream {
public:
    PulseOutputStream(std::shared_ptr<OutputCore> core, SampleFormat format, std::size_t block_samples,
                      std::chrono::milliseconds stop_grace)
        : m_core(std::move(core)), m_format(format), m_block_samples(block_samples), m_stop_grace(stop_grace) {}

    // The writer blocks at most until the server has room for one block.
    ~PulseOutputStream() override { stop_stream_thread(*m_core, m_thread, m_stop_grace); }

    Status start() override {
        if (m_thread.joinable()) return fail("stream already started");
        // As for input, the thread gets its own reference to the core and copies of the rest,
        // nothing of `this`.
        auto thread = spawn_thread({}, [core = m_core, format = m_format, samples = m_block_samples] {
            write_loop(*core, format, samples);
        });
        if (!thread) return fail(thread.error());
        m_thread = std::move(*thread);
        return {};
    }

private:
    // Fills and writes in turn. The server's full buffer sets the pace: the write blocks until it
    // has taken the block, so no timer is needed.
    static void write_loop(OutputCore& core, SampleFormat format, std::size_t block_samples) {
        const std::size_t bytes = block_samples * sample_format_bytes(format);
        // Rounded up to whole 8-byte words: 441 U8 samples need 441 bytes and get 56 words, 448
        // bytes. Only `bytes` of them are written.
        std::vector<std::uint64_t> storage((bytes + 7) / 8);  // aligned for every sample type
        for (;;) {
            {
                // Test and callback share one hold of the lock, so a drop cannot fall between
                // them. The scope ends before the write, which may block.
                auto flags = core.flags.lock();
                if (flags->stopped) break;
                core.on_data(output_block(format, storage.data(), block_samples));
            }
            int error = 0;
            if (pa_simple_write(core.simple.get(), storage.data(), bytes, &error) < 0) {
                // Under the lock, as every callback: a drop that has set `stopped` sees none after it.
                if (auto flags = core.flags.lock(); !flags->stopped) core.on_error(pulse_error_text(error));
                break;
            }
        }
        core.finish();
    }

    std::shared_ptr<OutputCore> m_core;
    SampleFormat m_format;
    std::size_t m_block_samples;
    std::chrono::milliseconds m_stop_grace;
    ThreadHandle m_thread;
};

class PulseOutputDevice final : public OutputDevice {
public:
    PulseOutputDevice(PulseAudioConfig config, PulseDeviceInfo info) : m_config(std::move(config)), m_info(std::move(info)) {}

    // Offers the sink's own rate and channels, with its format mapped to one build_stream accepts.
    Result<OutputConfig> default_config() override {
        return OutputConfig{m_info.sample_rate, m_info.channels, to_sample_format(m_info.sample_format)};
    }

    Result<std::unique_ptr<OutputStream>> build_stream(const OutputConfig& config, OutputDataCallback on_data,
                                                       OutputErrorCallback on_error) override {
        auto format = to_pulse_format(config.format);
        if (!format) return fail("unsupported sample format " + std::string(sample_format_name(config.format)));
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX) return fail("unsupported channel count");
        pa_sample_spec sample_format{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
        const std::size_t samples = block_frames(m_config, config.sample_rate) * config.channels;
        // 10 ms of 48000 Hz stereo I16 are 960 samples, 1920 bytes; the target buffer of four
        // blocks is then 7680 bytes, 40 ms of sound.
        const auto block_bytes = static_cast<std::uint32_t>(samples * sample_format_bytes(config.format));
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // A short buffer, so that a cancel silences the tone within a few blocks, and playback
        // that starts with the first block instead of waiting for the buffer to fill.
        attr.tlength = block_bytes * 4;
        attr.prebuf = block_bytes;
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        auto simple = connect(m_config, m_info.name, PA_STREAM_PLAYBACK, sample_format, attr);
        // The output side has no failure kinds, so just the text is passed on.
        if (!simple) return fail(simple.error().detail);
        auto core = std::make_shared<OutputCore>();
        core->simple = std::move(*simple);
        core->on_data = std::move(on_data);
        core->on_error = std::move(on_error);
        return std::unique_ptr<OutputStream>(
            std::make_unique<PulseOutputStream>(std::move(core), config.format, samples, m_config.stop_grace));
    }

private:
    PulseAudioConfig m_config;
    PulseDeviceInfo m_info;
};

}  // namespace

// A failed query and a missing device both give null; the reason is not passed on. Each call asks
// the server anew and may wait up to the query timeout.
std::unique_ptr<InputDevice> PulseAudioInput::default_device() {
    auto found = pulse_find_device(PulseDirection::Source, m_config.device, m_config.application_name,
                                   m_config.query_timeout);
    if (!found || !*found) return nullptr;
    return std::make_unique<PulseInputDevice>(m_config, std::move(**found));
}

// Looks up a sink in the same way. The monitor rule cannot apply here, as that mark is set for
// sources alone.
std::unique_ptr<OutputDevice> PulseAudioOutput::default_device() {
    auto found = pulse_find_device(PulseDirection::Sink, m_config.device, m_config.application_name,
                                   m_config.query_timeout);
    if (!found || !*found) return nullptr;
    return std::make_unique<PulseOutputDevice>(m_config, std::move(**found));
}

}  // namespace qf
