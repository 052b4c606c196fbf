// Trim and WAV packaging against realtime, and Ogg/Opus packaging against bare libopus
// encoding of the same frames.

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cstdint>
#include <vector>

#include "dictation/opus_upload.hpp"
#include "dictation/trim.hpp"
#include "dictation/wav.hpp"
#include "speechlike.hpp"

namespace {

// Times the steps that turn one generated recording into an upload, and reports each as a factor
// over realtime. The inputs a benchmark does not mean to measure, such as samples, WAV bytes or
// finished packets, are made before its timed loop. Bare libopus encoding of the padded frames is
// the baseline. Against it stand the packaging of a whole WAV, the packaging with the encoding
// left out, and the stream fed in chunks.
constexpr std::size_t RATE = 16000;

// Speech-like audio with a second of silence at each end, so the trim cuts something.
std::vector<float> recording(std::size_t seconds) {
    std::vector<float> out(seconds * RATE, 0.0f);
    qf::bench::Speechlike voice;
    // Adding RATE to the index, rather than subtracting it from the unsigned size, keeps a
    // recording shorter than two seconds silent instead of wrapping. For 30 s, voice fills samples
    // 16000 to 463999 of 480000.
    for (std::size_t i = RATE; i + RATE < out.size(); ++i) out[i] = voice.at(static_cast<double>(i) / RATE);
    return out;
}

// Call it after the timed loop, when iterations() holds the final count. With kIsRate the library
// divides by the measured time: 30 s handled 200 times in 4 s gives 1500.
void set_realtime_counter(benchmark::State& state, std::size_t seconds) {
    // Seconds of audio handled per second of wall time: the factor over realtime.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(seconds) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_TrimAndWav(benchmark::State& state) {
    const auto seconds = static_cast<std::size_t>(state.range(0));
    const std::vector<float> samples = recording(seconds);
    for (auto _ : state) {
        const std::vector<float> kept = qf::trim_by_energy(samples);
        auto wav = qf::encode_wav(kept);
        benchmark::DoNotOptimize(wav);
    }
    set_realtime_counter(state, seconds);
}
BENCHMARK(BM_TrimAndWav)->Arg(120)->Unit(benchmark::kMillisecond);

constexpr std::size_t OPUS_SECONDS = 30;

// The frames the packaging encodes: the samples with the same zero padding.
std::vector<std::int16_t> padded_frames(const std::vector<float>& samples) {
    std::vector<std::int16_t> pcm = qf::f32_to_i16(samples);
    // BM_BareLibopus reads a full 320 samples at each step, so the padded length has to be a whole
    // number of frames or its last read would run past the end.
    pcm.resize(pcm.size() + qf::opus_padding_samples(pcm.size()), 0);
    return pcm;
}

void BM_BareLibopus(benchmark::State& state) {
    const std::vector<std::int16_t> pcm = padded_frames(recording(OPUS_SECONDS));
    std::vector<unsigned char> packet(qf::OPUS_MAX_PACKET_BYTES);
    for (auto _ : state) {
        int error = 0;
        // A new encoder each time, so no iteration inherits the state left by the previous one;
        // its creation and destruction are part of the figure.
        OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
        std::size_t bytes = 0;
        for (std::size_t at = 0; at < pcm.size(); at += qf::OPUS_FRAME_SAMPLES) {
            // Each packet overwrites the one before; only the lengths are summed, to give
            // DoNotOptimize a result that depends on every call.
            bytes += static_cast<std::size_t>(opus_encode(encoder, pcm.data() + at, 320, packet.data(),
                                                          static_cast<opus_int32>(packet.size())));
        }
        opus_encoder_destroy(encoder);
        benchmark::DoNotOptimize(bytes);
    }
    set_realtime_counter(state, OPUS_SECONDS);
}
BENCHMARK(BM_BareLibopus)->Unit(benchmark::kMillisecond);

void BM_EncodeOggOpus(benchmark::State& state) {
    auto wav = qf::encode_wav(recording(OPUS_SECONDS));
    if (!wav) {
        state.SkipWithError(wav.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto ogg = qf::encode_ogg_opus(*wav);
        benchmark::DoNotOptimize(ogg);
    }
    set_realtime_counter(state, OPUS_SECONDS);
}
BENCHMARK(BM_EncodeOggOpus)->Unit(benchmark::kMillisecond);

// Everything the file packaging adds to libopus: reading the WAV, converting and padding the
// samples, and framing the packets into pages with their CRCs.
void BM_OggPackagingWithoutEncoding(benchmark::State& state) {
    auto wav = qf::encode_wav(recording(OPUS_SECONDS));
    auto encoder = qf::opus_encoder_new();
    if (!wav || !encoder) {
        state.SkipWithError("setup failed");
        return;
    }
    // Encoded once, outside the loop, so the timed part only writes these ready packets into
    // pages.
    auto packets = qf::encode_all_frames(**encoder, padded_frames(recording(OPUS_SECONDS)));
    if (!packets) {
        state.SkipWithError(packets.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto data = qf::wav_data_chunk(*wav);
        std::vector<std::int16_t> pcm = qf::wav_channel0_samples(data.value_or(""));
        // Taken before the resize, because write_ogg_opus_file is given the sample count without
        // padding.
        const std::size_t n = pcm.size();
        pcm.resize(n + qf::opus_padding_samples(n), 0);
        benchmark::DoNotOptimize(pcm);
        auto file = qf::write_ogg_opus_file(*packets, n);
        benchmark::DoNotOptimize(file);
    }
    set_realtime_counter(state, OPUS_SECONDS);
}
BENCHMARK(BM_OggPackagingWithoutEncoding)->Unit(benchmark::kMillisecond);

void BM_OpusStream(benchmark::State& state) {
    // Fed as the streaming upload feeds it: 200 ms at a time.
    const std::vector<std::int16_t> pcm = qf::f32_to_i16(recording(OPUS_SECONDS));
    // 16000 / 5 = 3200 samples, which is 200 ms.
    constexpr std::size_t chunk = RATE / 5;
    for (auto _ : state) {
        auto stream = qf::start_opus_stream();
        if (!stream) {
            state.SkipWithError(stream.error().c_str());
            return;
        }
        std::size_t sent = stream->take_output().size();
        std::size_t at = 0;
        // The index never passes the size, so the unsigned subtraction cannot wrap. For 30 s, 150
        // chunks use up all 480000 samples and the finish gets an empty span.
        for (; pcm.size() - at >= chunk; at += chunk) {
            if (!stream->push_pcm(std::span(pcm).subspan(at, chunk))) state.SkipWithError("push_pcm failed");
            sent += stream->take_output().size();
        }
        // The stream is moved into the finish and cannot be used again, which is why each
        // iteration starts its own.
        auto rest = qf::finish_opus_stream(std::move(*stream), std::span(pcm).subspan(at));
        benchmark::DoNotOptimize(sent);
        benchmark::DoNotOptimize(rest);
    }
    set_realtime_counter(state, OPUS_SECONDS);
}
BENCHMARK(BM_OpusStream)->Unit(benchmark::kMillisecond);

}  // namespace
