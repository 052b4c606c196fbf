// Capture end to end: speech made by espeak-ng and converted by sox, recorded through the
// file-fed microphone and brought to 16 kHz mono; and the PulseAudio layer against a real
// daemon: a pipe source fed with speech, and the reminder tone played into a null sink and
// heard on its monitor.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "dictation/audio.hpp"
#include "dictation/recording_cue_player.hpp"
#include "platform/fake/file_microphone.hpp"
#include "platform/fake/wav_file.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "support/eventually.hpp"
#include "support/subprocess.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* SENTENCE = "Quillfen writes down what you say while you hold the key.";

void run_ok(const std::vector<std::string>& argv) {
    const auto run = test::run_program(argv);
    ASSERT_EQ(run.exit_code, 0) << argv[0] << ": " << run.output;
}

// Speech as espeak-ng speaks it, converted by sox to 48 kHz stereo 16-bit.
fs::path make_speech_48k_stereo(const fs::path& dir) {
    const fs::path spoken = dir / "spoken.wav";
    const fs::path converted = dir / "speech48.wav";
    run_ok({"espeak-ng", "-w", spoken.string(), SENTENCE});
    run_ok({"sox", spoken.string(), "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", converted.string()});
    return converted;
}

// The whole recording as the finishing step makes it: mono, then 16 kHz.
std::vector<float> to_16k_mono(const CaptureBuffer& buffer) {
    auto mono = downmix_to_mono(buffer.samples, buffer.channels);
    if (mono.empty() || buffer.sample_rate == 16000) return mono;
    const double step = buffer.sample_rate / 16000.0;
    const auto upto = static_cast<std::uint64_t>(std::floor(static_cast<double>(mono.size()) / step));
    MonoResampler resampler{std::move(mono), 0, buffer.sample_rate};
    return resample_to_16k(resampler, upto);
}

double correlation(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

float peak_of(const std::vector<float>& samples) {
    float peak = 0;
    for (float x : samples) peak = std::max(peak, std::fabs(x));
    return peak;
}

TEST(SpeechCapture, BecomesSixteenKilohertzMonoLikeSoxMakesIt) {
    test::TempDir dir;
    const fs::path speech = make_speech_48k_stereo(dir.path());
    const fs::path reference = dir.path() / "reference16.wav";
    run_ok({"sox", speech.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
            reference.string()});
    auto source = read_wav(speech);
    ASSERT_TRUE(source.has_value()) << source.error();
    auto expected = read_wav(reference);
    ASSERT_TRUE(expected.has_value()) << expected.error();
    ASSERT_EQ(source->sample_rate, 48000u);
    ASSERT_EQ(source->channels, 2u);

    FileMicrophone mic;
    mic.set_source(*source);
    mic.set_speed(20);  // a couple of seconds of speech in about a tenth of a second
    auto capture = open_capture(mic, 30);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    // The level follows the speech while it plays.
    float highest_level = 0;
    while (!mic.wait_until_played(1, 1ms)) highest_level = std::max(highest_level, capture->capture_buffer->copy().level);
    stop_capture(std::move(capture->stream));

    auto buffer = capture->capture_buffer->lock();
    EXPECT_EQ(buffer->samples, source->samples);
    EXPECT_FLOAT_EQ(buffer->peak, peak_of(source->samples));
    EXPECT_GT(buffer->peak, 0.1f);
    EXPECT_GT(highest_level, 0.2f);
    EXPECT_LT(buffer->level, highest_level);

    const auto ours = to_16k_mono(*buffer);
    const std::size_t frames = source->samples.size() / 2;
    EXPECT_EQ(ours.size(), frames / 3);
    EXPECT_LE(ours.size() > expected->samples.size() ? ours.size() - expected->samples.size()
                                                     : expected->samples.size() - ours.size(),
              1u);
    // Linear interpolation without sox's anti-alias filter: the same speech, slightly rougher.
    const double r = correlation(ours, expected->samples);
    RecordProperty("correlation_with_sox", std::to_string(r));
    EXPECT_GT(r, 0.99) << r;
}

// A PulseAudio module loaded for one test and unloaded after it.
class PulseModule {
public:
    explicit PulseModule(const std::vector<std::string>& load_args) {
        std::vector<std::string> argv = {"pactl", "load-module"};
        argv.insert(argv.end(), load_args.begin(), load_args.end());
        const auto run = test::run_program(argv);
        if (run.exit_code == 0) m_index = run.output.substr(0, run.output.find_first_of("\r\n"));
        m_output = run.output;
    }
    ~PulseModule() {
        if (!m_index.empty()) (void)test::run_program({"pactl", "unload-module", m_index});
    }
    PulseModule(const PulseModule&) = delete;
    PulseModule& operator=(const PulseModule&) = delete;
    [[nodiscard]] bool loaded() const { return !m_index.empty(); }
    [[nodiscard]] const std::string& output() const { return m_output; }

private:
    std::string m_index;
    std::string m_output;
};

std::string unique_name(const char* prefix) {
    static std::atomic<int> counter{0};
    return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// Feeds a pipe source like a live microphone: the given PCM, then silence in 10 ms steps
// until stopped.
class PipeFeeder {
public:
    PipeFeeder(const fs::path& fifo, std::string pcm) : m_fifo(fifo), m_pcm(std::move(pcm)) {
        m_thread = std::thread([this] { run(); });
    }
    ~PipeFeeder() {
        m_stop = true;
        m_thread.join();
    }
    PipeFeeder(const PipeFeeder&) = delete;
    PipeFeeder& operator=(const PipeFeeder&) = delete;
    [[nodiscard]] bool failed() const { return m_failed; }

private:
    void run() {
        const int fd = ::open(m_fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            m_failed = true;
            return;
        }
        auto write_all = [&](std::string_view bytes) {
            while (!bytes.empty() && !m_failed) {
                const ssize_t n = ::write(fd, bytes.data(), bytes.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) m_failed = true;
                else bytes.remove_prefix(static_cast<std::size_t>(n));
            }
        };
        write_all(m_pcm);
        const std::string silence(48000 / 100 * 2 * 2, '\0');  // 10 ms of 48 kHz stereo s16
        while (!m_stop && !m_failed) {
            write_all(silence);
            std::this_thread::sleep_for(10ms);  // a live source's pace, not a wait
        }
        ::close(fd);
    }

    fs::path m_fifo;
    std::string m_pcm;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::thread m_thread;
};

std::size_t first_sound(const std::vector<float>& samples) {
    std::size_t i = 0;
    while (i < samples.size() && samples[i] == 0.0f) ++i;
    return i - i % 2;  // the start of its stereo frame
}

TEST(PulseAudioCapture, RecordsAPipeSourceFedWithSpeech) {
    test::TempDir dir;
    const fs::path speech = make_speech_48k_stereo(dir.path());
    auto source = read_wav(speech);
    ASSERT_TRUE(source.has_value()) << source.error();
    const fs::path raw = dir.path() / "speech.raw";
    run_ok({"sox", speech.string(), "-t", "raw", raw.string()});
    const std::string pcm = test::read_all(raw);
    ASSERT_EQ(pcm.size(), source->samples.size() * 2);

    const std::string name = unique_name("quillfen_pipe_");
    const fs::path fifo = dir.path() / "mic.fifo";
    PulseModule module({"module-pipe-source", "source_name=" + name, "file=" + fifo.string(), "format=s16le",
                        "rate=48000", "channels=2"});
    ASSERT_TRUE(module.loaded()) << module.output();

    // A grace far above a block's time: a stop that ends well within it was joined, not
    // given up on, however slowly this machine runs the reader.
    PulseAudioInput input(PulseAudioConfig{.device = name, .stop_grace = 10s});
    auto device = input.default_device();
    ASSERT_TRUE(device);
    auto config = device->default_config();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(*config, (InputConfig{48000, 2}));

    auto capture = open_capture(input, 30);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    const std::size_t source_start = first_sound(source->samples);
    const std::size_t spoken = source->samples.size() - source_start;
    {
        PipeFeeder feeder(fifo, pcm);
        EXPECT_TRUE(test::eventually(
            [&] {
                auto b = capture->capture_buffer->lock();
                const std::size_t start = first_sound(b->samples);
                return start < b->samples.size() && b->samples.size() - start >= spoken;
            },
            "the whole sentence to be recorded"));
        const auto stop_started = std::chrono::steady_clock::now();
        stop_capture(std::move(capture->stream));
        // A live source: the reader ends within a block and is joined, well inside the grace.
        EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 3s);
        EXPECT_FALSE(feeder.failed());
    }

    // Past any leading silence the recording is the sentence, sample for sample.
    auto b = capture->capture_buffer->lock();
    const std::size_t start = first_sound(b->samples);
    ASSERT_LT(start, b->samples.size());
    ASSERT_GE(b->samples.size() - start, spoken) << "the sentence did not arrive in time";
    double worst = 0;
    for (std::size_t i = 0; i < spoken; ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(b->samples[start + i] - source->samples[source_start + i])));
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_FLOAT_EQ(b->peak, peak_of(source->samples));
}

TEST(PulseAudioCapture, ASourceThatStopsDeliveringDoesNotHoldUpTheStop) {
    test::TempDir dir;
    const std::string name = unique_name("quillfen_silent_pipe_");
    const fs::path fifo = dir.path() / "mute.fifo";
    PulseModule module({"module-pipe-source", "source_name=" + name, "file=" + fifo.string(), "format=s16le",
                        "rate=48000", "channels=2"});
    ASSERT_TRUE(module.loaded()) << module.output();
    // Nobody writes into the pipe: the stream's read blocks without end.
    PulseAudioInput input(PulseAudioConfig{.device = name, .stop_grace = 100ms});
    auto capture = open_capture(input, 5);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    // Time for the reader to block in its read, which the stop then has to give up on.
    // Nothing shows a thread blocked in a read; a stop that comes first passes as well.
    std::this_thread::sleep_for(30ms);
    const auto stop_started = std::chrono::steady_clock::now();
    stop_capture(std::move(capture->stream));
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 1s);

    // Data that arrives after the stop never reaches the buffer.
    {
        PipeFeeder feeder(fifo, std::string(48000 / 10 * 4, '\x40'));
        // A window for the data to reach a reader the stop gave up on: what rightly never
        // arrives gives nothing to wait for.
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(capture->capture_buffer->copy().samples.empty());
}

TEST(PulseAudioCapture, AMissingSourceIsNoDevice) {
    PulseAudioInput input(PulseAudioConfig{.device = unique_name("quillfen_missing_")});
    auto capture = open_capture(input, 5);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().kind, MicError::Kind::Unavailable);
    EXPECT_EQ(capture.error().display(), NO_INPUT_DEVICE_TEXT);
}

// The only test here that changes the server's default source: the others name theirs.
TEST(PulseAudioCapture, TheDefaultSourceIsAMicrophoneNeverASpeakersMonitor) {
    const std::string sink = unique_name("quillfen_default_sink_");
    // Told apart by its channel count: a server may change an idle sink's rate to suit a
    // stream, never its channels.
    PulseModule speakers({"module-null-sink", "sink_name=" + sink, "channels=3"});
    ASSERT_TRUE(speakers.loaded()) << speakers.output();
    test::TempDir dir;
    const std::string mic = unique_name("quillfen_default_mic_");
    PulseModule microphone({"module-pipe-source", "source_name=" + mic, "file=" + (dir.path() / "mic.fifo").string(),
                            "format=s16le", "rate=32000", "channels=1"});
    ASSERT_TRUE(microphone.loaded()) << microphone.output();

    // Without a microphone a server falls back to a monitor: that is no input device.
    run_ok({"pactl", "set-default-source", sink + ".monitor"});
    PulseAudioInput input;
    EXPECT_EQ(input.default_device(), nullptr);
    auto capture = open_capture(input, 5);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().display(), NO_INPUT_DEVICE_TEXT);
    // Named, the monitor is still there to be recorded.
    auto named = PulseAudioInput(PulseAudioConfig{.device = sink + ".monitor"}).default_device();
    ASSERT_TRUE(named);
    EXPECT_EQ(named->default_config().value().channels, 3u);

    run_ok({"pactl", "set-default-source", mic});
    auto device = input.default_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->default_config().value(), (InputConfig{32000, 1}));
}

TEST(PulseAudioPlayback, TheReminderToneIsHeardOnTheSinkMonitor) {
    const std::string sink = unique_name("quillfen_sink_");
    PulseModule module({"module-null-sink", "sink_name=" + sink});
    ASSERT_TRUE(module.loaded()) << module.output();

    PulseAudioOutput output(PulseAudioConfig{.device = sink});
    auto device = output.default_device();
    ASSERT_TRUE(device);
    auto config = device->default_config();
    ASSERT_TRUE(config.has_value());
    EXPECT_GT(config->sample_rate, 0u);
    EXPECT_GT(config->channels, 0u);

    PulseAudioInput monitor(PulseAudioConfig{.device = sink + ".monitor"});
    auto capture = open_capture(monitor, 10);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();

    // A null sink wakes slowly when idle, so the output stays open until the tone has been
    // heard whole (a quarter second above half of its amplitude has passed), then is cancelled.
    auto shared = std::make_shared<ReminderShared>();
    auto [sender, receiver] = make_channel<ReminderCancel>();
    ReminderConfig reminder;
    reminder.tone_window = 20s;
    Status played;
    std::thread player([&, rx = std::move(receiver)]() mutable {
        played = play_reminder_tone(output, shared, rx, std::chrono::steady_clock::now() + 5s, reminder);
    });
    EXPECT_TRUE(test::eventually(
        [&] {
            auto b = capture->capture_buffer->lock();
            const std::size_t length = b->samples.size();
            const std::uint32_t rate = b->sample_rate * b->channels;
            std::size_t heard_at = 0;
            for (std::size_t i = 0; i < length; ++i) {
                if (std::fabs(b->samples[i]) > 0.25f) {
                    heard_at = i + 1;
                    break;
                }
            }
            return heard_at > 0 && length > heard_at + rate / 2;
        },
        "the tone and half a second after its start to be recorded"));
    sender.reset();  // cancels the wait: the stream closes
    player.join();
    ASSERT_TRUE(played.has_value()) << played.error();
    stop_capture(std::move(capture->stream));

    auto b = capture->capture_buffer->lock();
    const auto mono = downmix_to_mono(b->samples, b->channels);
    // Half amplitude, 880 Hz: count the rising zero crossings where the tone is loud.
    EXPECT_NEAR(b->peak, 0.5f, 0.02f) << b->samples.size() << " samples at " << b->sample_rate << " Hz";
    std::size_t loud_from = mono.size(), loud_to = 0;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        if (std::fabs(mono[i]) > 0.45f) {
            loud_from = std::min(loud_from, i);
            loud_to = i;
        }
    }
    ASSERT_LT(loud_from, loud_to);
    // The pitch from the periods between crossings: on a loaded machine the sink may fill an
    // underrun with silence, which would stretch a count over the whole span.
    std::vector<std::size_t> periods;
    std::size_t last_crossing = 0;
    for (std::size_t i = loud_from + 1; i <= loud_to; ++i) {
        if (!(mono[i - 1] < 0 && mono[i] >= 0)) continue;
        if (last_crossing != 0) periods.push_back(i - last_crossing);
        last_crossing = i;
    }
    ASSERT_GE(periods.size(), 100u);
    std::vector<std::size_t> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const std::size_t median = sorted[sorted.size() / 2];
    double sum = 0;
    std::size_t counted = 0;
    for (std::size_t period : periods) {
        if (period * 2 > median * 3) continue;  // a gap, not a period
        sum += static_cast<double>(period);
        ++counted;
    }
    EXPECT_GE(counted * 10, periods.size() * 9);  // gaps are rare
    EXPECT_NEAR(b->sample_rate * static_cast<double>(counted) / sum, 880.0, 25.0);
}

}  // namespace
}  // namespace qf
