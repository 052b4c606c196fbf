// The WAV and Ogg/Opus bytes as independent readers see them: Python's wave module, opusinfo,
// oggz-validate, opusdec and soxi.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dictation/opus_upload.hpp"
#include "dictation/wav.hpp"
#include "support/audio_signals.hpp"
#include "support/subprocess.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Prints channels, sample width, rate, frame count, compression, then every sample value.
constexpr const char* PYTHON_WAVE_DUMP = R"(
import sys, wave, array
w = wave.open(sys.argv[1], 'rb')
print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), w.getcomptype())
a = array.array('h')
a.frombytes(w.readframes(w.getnframes()))
if sys.byteorder == 'big': a.byteswap()
print(' '.join(map(str, a)))
)";

// The expected sample values come from f32_to_i16, the program's own conversion, so this test pins
// the header fields, the sample count and the byte order, not the rounding or clipping rule
// itself.
TEST(WavWithPythonWave, ReadsFormatAndEverySample) {
    // An empty recording, values at and beyond full scale (1.5 lies outside the -1 to 1 range),
    // and an odd number of samples.
    const std::vector<std::vector<float>> recordings = {
        {},
        {-1.0f, 1.0f, 1.5f, -0.5f, 0.25f},
        test::speechlike_16k(16001),
    };
    test::TempDir dir;
    for (std::size_t r = 0; r < recordings.size(); ++r) {
        SCOPED_TRACE(r);
        auto wav = encode_wav(recordings[r]);
        ASSERT_TRUE(wav.has_value()) << wav.error();
        const fs::path file = dir.path() / ("r" + std::to_string(r) + ".wav");
        test::write_all(file, *wav);
        const auto run = test::run_program({"python3", "-c", PYTHON_WAVE_DUMP, file.string()});
        ASSERT_EQ(run.exit_code, 0) << run.output;
        std::ostringstream expected;
        // Mono, two bytes a sample, 16 kHz and uncompressed. For the second recording the whole
        // line reads "1 2 16000 5 NONE".
        expected << "1 2 16000 " << recordings[r].size() << " NONE\n";
        const auto values = f32_to_i16(recordings[r]);
        // The separator goes before all values but the first, as Python's join does. With no
        // samples the loop adds nothing and the second line is just a newline, which is also what
        // print gives for an empty string.
        for (std::size_t i = 0; i < values.size(); ++i) expected << (i ? " " : "") << values[i];
        expected << "\n";
        EXPECT_EQ(run.output, expected.str());
    }
}

// File packs a finished recording in one call, going through the WAV bytes; Stream feeds the PCM
// in pieces while the encoder runs.
enum class Packaging { File, Stream };

struct ToolCase {
    std::size_t num_samples;
    Packaging packaging;
};

// googletest finds this by argument-dependent lookup and uses it to show the parameter of a
// failing case, as in "16001 file", instead of dumping the struct's bytes.
void PrintTo(const ToolCase& c, std::ostream* os) {
    *os << c.num_samples << (c.packaging == Packaging::File ? " file" : " stream");
}

// Both routes start from the same generated signal. Failures are recorded with EXPECT because
// ASSERT needs a function that returns void; the caller then gets whatever bytes there are, and
// its tool checks run on them.
std::string package(const ToolCase& c) {
    const std::vector<float> samples = test::speechlike_16k(c.num_samples);
    if (c.packaging == Packaging::File) {
        auto wav = encode_wav(samples);
        auto ogg = encode_ogg_opus(wav.value_or(""));
        EXPECT_TRUE(ogg.has_value()) << ogg.error();
        return ogg.value_or("");
    }
    // As the streaming upload feeds it: 200 ms at a time, the rest at the finish.
    const auto pcm = f32_to_i16(samples);
    auto stream = start_opus_stream();
    EXPECT_TRUE(stream.has_value());
    if (!stream) return {};
    // Output is collected after the start, after each push and at the finish, and joined in that
    // order, since an Ogg stream is a sequence of pages that must stay in order.
    std::string bytes = stream->take_output();
    std::size_t at = 0;
    // The subtraction is unsigned but cannot wrap, because at grows by 3200 only when that many
    // samples are left. With 3300 samples one push is made and 100 go to the finish; with 3200 the
    // finish gets none; with 2900 there is no push at all.
    for (; pcm.size() - at >= 3200; at += 3200) {
        EXPECT_TRUE(stream->push_pcm(std::span(pcm).subspan(at, 3200)).has_value());
        bytes += stream->take_output();
    }
    // The stream is moved into the finish and must not be used afterwards.
    auto rest = finish_opus_stream(std::move(*stream), std::span(pcm).subspan(at));
    EXPECT_TRUE(rest.has_value());
    return bytes + rest.value_or("");
}

class OggOpusWithTools : public testing::TestWithParam<ToolCase> {};

TEST_P(OggOpusWithTools, ValidAndDecodesToTheInputLength) {
    const ToolCase& c = GetParam();
    test::TempDir dir;
    const fs::path opus = dir.path() / "audio.opus";
    const fs::path decoded = dir.path() / "decoded.wav";
    test::write_all(opus, package(c));

    const auto info = test::run_program({"opusinfo", opus.string()});
    EXPECT_EQ(info.exit_code, 0) << info.output;
    // The text is searched as well as the exit code, so a warning fails the test even if the tool
    // exits with 0.
    EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("ERROR"), std::string::npos) << info.output;
    // opusinfo prints the vendor string of the Opus tags after "Encoded with".
    EXPECT_NE(info.output.find("Encoded with Quillfen Desktop"), std::string::npos) << info.output;

    const auto validate = test::run_program({"oggz-validate", opus.string()});
    EXPECT_EQ(validate.exit_code, 0) << validate.output;

    // Decoding at 16 kHz makes the frame count directly comparable with the number of input
    // samples.
    const auto decode = test::run_program({"opusdec", "--quiet", "--rate", "16000", opus.string(), decoded.string()});
    // A failed decode stops the test here, as soxi would have no valid file to measure.
    ASSERT_EQ(decode.exit_code, 0) << decode.output;
    const auto frames = test::run_program({"soxi", "-s", decoded.string()});
    ASSERT_EQ(frames.exit_code, 0) << frames.output;
    // Opus codes whole frames, so lengths such as 1 or 16001 come out exact only when the stream
    // tells the decoder how much to drop at its start and end.
    EXPECT_EQ(frames.output, std::to_string(c.num_samples) + "\n");
}

// Lengths whose last frame leaves the decoder's look-ahead inside it (217 and up) or not
// (up to 216), at page boundaries of both layouts, and a recording of 30 s.
INSTANTIATE_TEST_SUITE_P(
    Lengths, OggOpusWithTools,
    testing::Values(ToolCase{1, Packaging::File}, ToolCase{320, Packaging::File}, ToolCase{15700, Packaging::File},
                    ToolCase{16000, Packaging::File}, ToolCase{16001, Packaging::File},
                    ToolCase{480000, Packaging::File}, ToolCase{0, Packaging::Stream},
                    ToolCase{2900, Packaging::Stream}, ToolCase{3200, Packaging::Stream},
                    ToolCase{3300, Packaging::Stream}, ToolCase{16000, Packaging::Stream},
                    ToolCase{480000, Packaging::Stream}));

}  // namespace
}  // namespace qf
