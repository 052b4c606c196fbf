/*
 * Runs parse_wav over WAV files assembled in memory, so no fixture files are needed. `put` writes
 * the little-endian fields, `raw` uses it to lay out sample values, and `wav` joins a format
 * chunk, an odd-sized filler chunk and the data chunk into one file. The tests then compare the
 * decoded floats, patch a finished file to break its length, or expect a refusal.
 */
#include "platform/fake/wav_file.hpp"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Writes the lowest `bytes` bytes of the value, least significant first, and drops the rest:
// 0xE000 in 2 bytes becomes 00 E0.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A WAV file with the given format tag, bit depth and raw sample bytes; `extensible` wraps
// the tag in the extensible layout.
std::string wav(std::uint16_t tag, std::uint16_t bits, std::uint16_t channels, const std::string& data,
                bool extensible = false) {
    std::string fmt;
    put(fmt, extensible ? 0xFFFE : tag, 2);
    put(fmt, channels, 2);
    put(fmt, 22050, 4);
    put(fmt, 22050u * channels * bits / 8, 4);
    put(fmt, channels * bits / 8, 2);
    put(fmt, bits, 2);
    if (extensible) {
        // Number of extension bytes that follow: 2 + 4 + 2 + 14 = 22.
        put(fmt, 22, 2);
        put(fmt, bits, 2);
        put(fmt, 0, 4);
        put(fmt, tag, 2);
        fmt.append(14, '\0');  // the rest of the sub-format GUID
    }
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8-byte header: WAVE, then each chunk as 8 header bytes plus
    // body, with 9 + 1 for the padded LIST body.
    put(out, 4 + 8 + fmt.size() + 8 + 9 + 1 + 8 + data.size(), 4);
    out += "WAVE";
    out += "fmt ";
    put(out, fmt.size(), 4);
    out += fmt;
    out += "LIST";  // an odd-sized chunk before the data, with its pad byte
    put(out, 9, 4);
    out += std::string("INFOabcde") + '\0';
    out += "data";
    put(out, data.size(), 4);
    out += data;
    return out;
}

std::string raw(std::initializer_list<std::uint64_t> values, int bytes) {
    std::string out;
    for (auto v : values) put(out, v, bytes);
    return out;
}

TEST(ParseWav, ReadsEveryPcmAndFloatLayout) {
    float f32[2] = {0.5f, -0.25f};
    double f64[2] = {0.5, -0.25};
    std::string f32_bytes(reinterpret_cast<const char*>(f32), sizeof f32);
    std::string f64_bytes(reinterpret_cast<const char*>(f64), sizeof f64);
    struct Case {
        const char* name;
        std::string file;
        std::vector<float> samples;
    };
    // Each input is an exact fraction of full scale. Unsigned 8-bit is centred on 128, so 192
    // gives 64 / 128 = 0.5, while 0xE000 as signed 16-bit is -8192, and -8192 / 32768 = -0.25.
    // That is why the samples can be compared without a tolerance.
    const Case cases[] = {
        {"u8", wav(1, 8, 2, raw({192, 64}, 1)), {0.5f, -0.5f}},
        {"s16", wav(1, 16, 2, raw({0x4000, 0xE000}, 2)), {0.5f, -0.25f}},
        {"s24", wav(1, 24, 1, raw({0x400000, 0xE00000}, 3)), {0.5f, -0.25f}},
        {"s32", wav(1, 32, 1, raw({0x40000000, 0xE0000000}, 4)), {0.5f, -0.25f}},
        {"f32", wav(3, 32, 2, f32_bytes), {0.5f, -0.25f}},
        {"f64", wav(3, 64, 1, f64_bytes), {0.5f, -0.25f}},
        {"extensible s16", wav(1, 16, 2, raw({0x4000, 0xE000}, 2), true), {0.5f, -0.25f}},
        {"extensible f32", wav(3, 32, 1, f32_bytes, true), {0.5f, -0.25f}},
    };
    for (const auto& c : cases) {
        auto audio = parse_wav(c.file);
        ASSERT_TRUE(audio.has_value()) << c.name << ": " << audio.error();
        EXPECT_EQ(audio->sample_rate, 22050u) << c.name;
        EXPECT_EQ(audio->samples, c.samples) << c.name;
    }
}

TEST(ParseWav, AnOversizedDataLengthReadsWhatIsThere) {
    std::string file = wav(1, 16, 1, raw({0x4000, 0x2000}, 2));
    // A writer that could not seek back leaves the largest length in the data header.
    const auto at = file.find("data") + 4;
    // Claims 0x7FFFFFFF bytes where only 4 follow.
    file.replace(at, 4, std::string("\xff\xff\xff\x7f", 4));
    auto audio = parse_wav(file);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_EQ(audio->samples, (std::vector<float>{0.5f, 0.25f}));
}

TEST(ParseWav, RejectsWhatItCannotRead) {
    EXPECT_FALSE(parse_wav("").has_value());
    using namespace std::string_view_literals;
    // The sv suffix keeps the embedded NUL bytes; a plain literal would end at the first one.
    EXPECT_FALSE(parse_wav("RIFF\x04\0\0\0WAVE"sv).has_value());       // no chunks
    EXPECT_FALSE(parse_wav(wav(2, 4, 1, "ab")).has_value());           // ADPCM
    EXPECT_FALSE(parse_wav(wav(1, 12, 1, "abc")).has_value());         // 12-bit PCM
    EXPECT_FALSE(parse_wav("RIFX\0\0\0\0WAVEfmt "sv).has_value());     // big-endian RIFF
}

}  // namespace
}  // namespace qf
