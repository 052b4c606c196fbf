// From the talk key's release to the paste, the client's own work only, for a round of 30 s
// captured at 48 kHz stereo, streamed or sent whole to the service double (which answers at
// once: no latency is set on it, and the little work it does is in the figures). The waits
// that are not work are set to zero rather than subtracted afterwards: the release tail
// (500 ms in a real round) and the paste's two fixed pauses (220 ms and 120 ms). So what is
// measured is the close, the finishing task's audio work, the end of the upload and the
// paste; the history record is written after the paste and is not in the figures.
//
// The microphone here is driven by the benchmark: most of the 30 s arrive while the key is
// held and the speech count and the stream keep up, as they do while a real round records.
// The last milliseconds (the argument) then arrive
// - all at once just before the release (Streaming, Complete), so the finish has all of them
//   still to do: 200 ms is one period of lag of the speech count and the stream, the most a
//   real round leaves them at its close, since they go on through the release tail; 700 ms
//   leaves the tail's audio to the finish too, which a real round does not;
// - or at the microphone's pace, in blocks of 10 ms, with the release right after the last
//   block (StreamingPaced): as the last 700 ms of a real round arrive, the lag and the tail.
//   The finish then has what the periodic steps had not taken yet: this is the client's
//   work after the last audio arrived.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#ifdef QUILLFEN_BENCH_WITH_DOUBLE
#include "account/account_effects.hpp"
#include "account/api.hpp"
#include "account/quota.hpp"
#include "account/session_store.hpp"
#include "base/guarded.hpp"
#include "base/task_runtime.hpp"
#include "dictation/round_audio.hpp"
#include "paste/inject.hpp"
#include "platform/fake/clipboard.hpp"
#include "platform/fake/credential_store.hpp"
#include "platform/fake/foreground_window.hpp"
#include "platform/fake/hotkey.hpp"
#include "platform/fake/input_method.hpp"
#include "platform/fake/key_simulator.hpp"
#include "platform/fake/recording_speaker.hpp"
#include "platform/fake/url_opener.hpp"
#include "platform/fake/window_host.hpp"
#include "platform/linux/http.hpp"
#include "platform/linux/loopback_listener.hpp"
#include "platform/linux/tray.hpp"
#include "platform/main_loop.hpp"
#include "round/finish_round.hpp"
#include "round/round_control.hpp"
#include "round/round_state.hpp"
#include "service/service_double.hpp"
#include "speechlike.hpp"
#include "upload/stream_upload.hpp"
#endif

#ifdef QUILLFEN_BENCH_WITH_DOUBLE
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t RATE = 48000;
constexpr std::uint16_t CHANNELS = 2;
constexpr std::size_t ROUND_MS = 30'000;
constexpr std::size_t BLOCK_FRAMES = RATE / 100;
constexpr auto BLOCK_DURATION = 10ms;

// How the last audio before the release arrives.
enum class Arrival { AtOnce, Paced };

// A microphone whose blocks the benchmark hands over itself.
class DrivenMicrophone final : public qf::AudioInput {
public:
    std::unique_ptr<qf::InputDevice> default_device() override { return std::make_unique<Device>(*this); }

    // In blocks of 10 ms, at once or each when its time has come.
    void deliver(std::span<const float> samples, Arrival arrival = Arrival::AtOnce) {
        qf::InputDataCallback callback = m_callback.copy();
        const auto start = Clock::now();
        std::size_t block = 0;
        for (std::size_t at = 0; at < samples.size(); at += BLOCK_FRAMES * CHANNELS, ++block) {
            if (arrival == Arrival::Paced) std::this_thread::sleep_until(start + block * BLOCK_DURATION);
            callback(samples.subspan(at, std::min<std::size_t>(BLOCK_FRAMES * CHANNELS, samples.size() - at)));
        }
    }

private:
    class Stream final : public qf::InputStream {
    public:
        qf::Result<void, qf::InputError> start() override { return {}; }
    };
    class Device final : public qf::InputDevice {
    public:
        explicit Device(DrivenMicrophone& owner) : m_owner(owner) {}
        qf::Result<qf::InputConfig, qf::InputError> default_config() override { return qf::InputConfig{RATE, CHANNELS}; }
        qf::Result<std::unique_ptr<qf::InputStream>, qf::InputError> build_stream(const qf::InputConfig&,
                                                                              qf::InputDataCallback on_data,
                                                                              qf::StreamErrorCallback) override {
            m_owner.m_callback.set(std::move(on_data));
            return std::unique_ptr<qf::InputStream>(std::make_unique<Stream>());
        }

    private:
        DrivenMicrophone& m_owner;
    };
    qf::Guarded<qf::InputDataCallback> m_callback;
};

class NoAccountEffects final : public qf::AccountEffects {
public:
    void show_not_signed_in() override {}
    void show_idle() override {}
    void show_failed(std::string_view) override {}
    void refresh_tray_account_rows() override {}
    void fit_tray_account_rows(qf::SignedIn) override {}
    void start_tray_quota_refresh(const qf::Session&) override {}
    void start_mic_probe() override {}
    bool round_in_flight() override { return false; }
    bool end_live_round() override { return false; }
};

// The program's services, with fakes where the system would be and the service double
// behind the API.
struct Bench {
    Bench() {
        const auto folder = std::filesystem::temp_directory_path() / ("quillfen-round-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder);
        ::setenv("APPDATA", folder.c_str(), 1);
        std::string error;
        if (!service.start(&error)) std::abort();
        http.emplace(qf::CurlHttpSettings{service.ca_file()});
        api.emplace(*http, service.base_url());
        loop_thread = std::thread([this] { (void)main_loop.run([] {}); });
        const auto issued = service.issue_session("bench@example.com", "client-B");
        (void)qf::store_session(credentials, qf::Session{issued.session_token, issued.client_id, issued.expires_at,
                                                         issued.email, issued.user_id});
        qf::reset_quota_module_for_test();
        qf::set_server_recording_limit(60);
        qf::WindowOptions hud;
        hud.label = std::string(qf::HUD_LABEL);
        hud.page = "index.html";
        hud.inner_size = qf::HUD_SIZE;
        hud.visible = false;
        (void)windows.create_window(hud);
        config.release_tail = 0ms;
        keyboard.on_paste([this] {
            auto at = pasted.lock();
            at->emplace(Clock::now());
            pasted.notify_all();
        });
    }
    ~Bench() {
        main_loop.request_exit(0);
        loop_thread.join();
    }

    // One round; the time from the release to the paste.
    std::chrono::nanoseconds round(const std::vector<float>& held, const std::vector<float>& last, Arrival arrival) {
        pasted.set(std::nullopt);
        qf::on_hotkey_pressed(app, qf::PressSource::TalkKey, config);
        microphone.deliver(held);
        std::shared_ptr<qf::AudioFollower> follower;
        std::shared_ptr<qf::StreamUpload> stream;
        {
            auto state = round_state.lock();
            follower = state->audio_follower;
            stream = state->stream_upload;
        }
        // Caught up as during a real round: everything delivered so far is counted and sent.
        while (follower && follower->consumed() < held.size()) std::this_thread::sleep_for(1ms);
        auto sent = [&] {
            auto s = stream->state_for_test().lock();
            return s->consumed;
        };
        while (stream && sent() < held.size()) std::this_thread::sleep_for(1ms);
        microphone.deliver(last, arrival);
        const auto released = Clock::now();
        qf::on_hotkey_released(app, config);
        std::chrono::nanoseconds took{0};
        {
            auto at = pasted.lock();
            at.wait([](const std::optional<Clock::time_point>& p) { return p.has_value(); });
            took = **at - released;
        }
        (void)qf::wait_for_finishing_tasks(60s);
        return took;
    }

    qf::test::ServiceDouble service;
    std::optional<qf::CurlHttp> http;
    std::optional<qf::Api> api;
    DrivenMicrophone microphone;
    qf::RecordingSpeaker speaker;
    qf::Guarded<qf::RoundState> round_state;
    qf::FakeCredentialStore credentials;
    qf::FakeClipboard clipboard;
    qf::FakeKeyboard keyboard;
    qf::FakeForegroundWindow foreground;
    qf::FakeInputMethod input_method;
    qf::Paster paster{{clipboard, keyboard, foreground, input_method}, [] {
                          qf::PasteConfig c;
                          c.before_paste = 0ms;
                          c.write_to_keys = 0ms;
                          c.cleanup_delay = 10min;
                          c.modifier_poll_interval = 1ms;
                          return c;
                      }()};
    qf::MainLoop main_loop;
    qf::FakeWindowHost windows;
    qf::FakeUrlOpener url_opener;
    qf::InMemoryTray tray{main_loop, windows};
    qf::FakeHotkeyService hotkeys;
    qf::SocketLoopbackNetwork loopback;
    NoAccountEffects account_effects;
    qf::TaskRuntime runtime{4};
    qf::App app{main_loop,  runtime, windows,     url_opener, tray,     hotkeys,         round_state,
                microphone, speaker, credentials, *api,       loopback, account_effects, paster};
    qf::RoundConfig config;
    qf::Guarded<std::optional<Clock::time_point>> pasted;
    std::thread loop_thread;
};

Bench& bench() {
    static Bench* b = new Bench;  // lives for the process: its threads may outlast main
    return *b;
}

void release_to_paste(benchmark::State& state, bool streaming, Arrival arrival) {
    Bench& b = bench();
    qf::UPLOAD_OGG_OPUS.store(true);
    qf::UPLOAD_STREAMING.store(streaming);
    const auto last_ms = static_cast<std::size_t>(state.range(0));
    const auto all = qf::bench::speechlike_stereo(ROUND_MS * RATE / 1000, RATE);
    const auto held_samples = static_cast<std::ptrdiff_t>((ROUND_MS - last_ms) * RATE / 1000 * CHANNELS);
    const std::vector<float> held(all.begin(), all.begin() + held_samples);
    const std::vector<float> last(all.begin() + static_cast<std::ptrdiff_t>(held.size()), all.end());
    (void)b.round(held, last, arrival);  // loads the model and warms the connection
    for (auto _ : state) {
        state.SetIterationTime(std::chrono::duration<double>(b.round(held, last, arrival)).count());
    }
    qf::UPLOAD_STREAMING.store(false);
}

void BM_ReleaseToPasteStreaming30s(benchmark::State& state) { release_to_paste(state, true, Arrival::AtOnce); }
void BM_ReleaseToPasteStreamingPaced30s(benchmark::State& state) { release_to_paste(state, true, Arrival::Paced); }
void BM_ReleaseToPasteComplete30s(benchmark::State& state) { release_to_paste(state, false, Arrival::AtOnce); }

BENCHMARK(BM_ReleaseToPasteStreaming30s)->Arg(200)->Arg(700)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_ReleaseToPasteStreamingPaced30s)->Arg(700)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_ReleaseToPasteComplete30s)->Arg(200)->Arg(700)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
#endif
