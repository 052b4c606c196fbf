// Speech counts on real sound: speech spoken by espeak-ng, silence and noise made by sox.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dictation/vad.hpp"
#include "support/subprocess.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Converts any sound file sox reads (or sox's own generator, "-n") to 16 kHz mono f32 samples.
// Repeatable mode seeds sox's noise generators: unseeded brown noise now and then peaks above
// the threshold for a row, and a test that passes only most of the time shows nothing.
std::vector<float> sox_samples(const std::vector<std::string>& source_and_effects, const fs::path& dir) {
    const fs::path raw = dir / "samples.f32";
    std::vector<std::string> argv = {"sox", "-R"};
    argv.insert(argv.end(), source_and_effects.begin(), source_and_effects.begin() + 1);
    for (const char* a : {"-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw"}) argv.emplace_back(a);
    argv.push_back(raw.string());
    argv.insert(argv.end(), source_and_effects.begin() + 1, source_and_effects.end());
    const auto run = test::run_program(argv);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const std::string bytes = test::read_all(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

TEST(VadOnSound, SpokenSentencesCountAsSpeech) {
    test::TempDir dir;
    const fs::path wav = dir.path() / "speech.wav";
    const auto spoken = test::run_program({"espeak-ng", "-v", "en-us", "-s", "150", "-w", wav.string(),
                                           "Please send the quarterly report to the whole team before Friday. "
                                           "Thanks, and have a good weekend."});
    ASSERT_EQ(spoken.exit_code, 0) << spoken.output;
    const auto samples = sox_samples({wav.string()}, dir.path());
    ASSERT_GT(samples.size(), 16000u * 3);
    auto ms = count_speech_ms(samples);
    ASSERT_TRUE(ms.has_value()) << ms.error();
    const std::uint32_t total_ms = static_cast<std::uint32_t>(samples.size() / 16);
    EXPECT_GT(*ms, total_ms * 6 / 10) << *ms << " of " << total_ms << " ms";
}

TEST(VadOnSound, SilenceAndNoiseCountNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> effects;
    };
    const std::vector<Case> cases = {
        {"digital silence", {"-n", "trim", "0", "3"}},
        {"white noise", {"-n", "synth", "3", "whitenoise", "vol", "0.3"}},
        {"pink noise", {"-n", "synth", "3", "pinknoise", "vol", "0.5"}},
        {"brown noise", {"-n", "synth", "3", "brownnoise", "vol", "0.5"}},
        {"steady hum", {"-n", "synth", "3", "sine", "50", "vol", "0.5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto samples = sox_samples(c.effects, dir.path());
        ASSERT_EQ(samples.size(), 48000u);
        auto ms = count_speech_ms(samples);
        ASSERT_TRUE(ms.has_value()) << ms.error();
        EXPECT_EQ(*ms, 0u);
    }
}

}  // namespace
}  // namespace qf
