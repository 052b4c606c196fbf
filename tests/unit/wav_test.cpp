/*
 * Tests the WAV writer and reader used for 16 kHz mono recordings. encode_wav turns floats into a
 * header plus 16-bit samples, wav_data_chunk finds the sample bytes in a file, and
 * wav_channel0_samples turns those bytes back into integers. `chunk` and `riff` build input files
 * by hand, including malformed ones, and the last test runs writer and reader in sequence.
 */
#include "dictation/wav.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <sys/mman.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace qf {
namespace {

// Least significant byte first, as RIFF stores its sizes: 36 becomes 24 00 00 00.
std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// The size is written as given and never compared with the body, which lets a case claim 1000
// bytes and supply 3. No pad byte is added either, so a case with an odd body has to append its
// own.
std::string chunk(std::string_view id, std::uint32_t size, std::string_view body) {
    return std::string(id) + le32(size) + std::string(body);
}

// The size field counts "WAVE" and the chunks but not the first 8 bytes; riff("") is therefore 12
// bytes long with a size of 4.
std::string riff(std::string_view chunks) { return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + std::string(chunks); }

TEST(EncodeWav, HeaderAndSamplesByteForByte) {
    // 0.5 * 32767 = 16383.5 is truncated to 16383, or 0x3FFF, stored as ff 3f. -1.0 gives -32767,
    // or 0x8001, stored as 01 80.
    const std::vector<float> samples = {0.5f, -1.0f};
    auto wav = encode_wav(samples);
    ASSERT_TRUE(wav.has_value()) << wav.error();
    EXPECT_EQ(to_hex(*wav),
              "52494646" "28000000" "57415645"             // RIFF, 36 + 4, WAVE
              "666d7420" "10000000" "0100" "0100"          // fmt , 16, PCM, mono
              "803e0000" "007d0000" "0200" "1000"          // 16000 Hz, 32000 B/s, align 2, 16 bits
              "64617461" "04000000"                        // data, 4 bytes
              "ff3f" "0180");                              // 16383, -32767
}

TEST(EncodeWav, EmptyRecordingIsTheHeaderWithZeroSizes) {
    auto wav = encode_wav({});
    ASSERT_TRUE(wav.has_value()) << wav.error();
    ASSERT_EQ(wav->size(), WAV_HEADER_BYTES);
    // The RIFF size at offset 4 still counts the 36 header bytes after it; only the data size at
    // offset 40 drops to zero.
    EXPECT_EQ(wav->substr(4, 4), le32(36));
    EXPECT_EQ(wav->substr(40, 4), le32(0));
}

struct SampleCase {
    float in;
    std::int16_t out;
};

TEST(EncodeWav, SamplesAreClampedScaledAndTruncated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Input is limited to the range -1 to 1 and scaled by 32767, so -32768 does not occur. The
    // 0.99999 case tells truncation from rounding: 32766.67 must become 32766, not 32767. NaN has
    // no place in the range and maps to silence.
    const std::vector<SampleCase> cases = {
        {-1.0f, -32767}, {1.0f, 32767},   {1.5f, 32767},     {-1.5f, -32767}, {-0.5f, -16383},
        {0.5f, 16383},   {0.99999f, 32766}, {-1e-6f, 0},    {0.0f, 0},       {-0.0f, 0},
        {nan, 0},        {-nan, 0},       {inf, 32767},      {-inf, -32767},
    };
    std::vector<float> samples;
    for (const auto& c : cases) samples.push_back(c.in);
    auto wav = encode_wav(samples);
    ASSERT_TRUE(wav.has_value()) << wav.error();
    // The same cases go through the encoder and through f32_to_i16 directly, so the two
    // conversions cannot drift apart unnoticed.
    const std::vector<std::int16_t> written = wav_channel0_samples(wav->substr(WAV_HEADER_BYTES));
    const std::vector<std::int16_t> converted = f32_to_i16(samples);
    ASSERT_EQ(written.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(written[i], cases[i].out) << "sample " << cases[i].in;
        EXPECT_EQ(converted[i], cases[i].out) << "sample " << cases[i].in;
    }
}

// Casting NaN to an integer is undefined, which constant evaluation refuses to compile; at run
// time x86 happens to give 0 either way, so only these checks show the guard is there.
static_assert(f32_to_i16_sample(std::numeric_limits<float>::quiet_NaN()) == 0);
static_assert(f32_to_i16_sample(-std::numeric_limits<float>::quiet_NaN()) == 0);
// -16383.5 goes toward zero; rounding down would give -16384.
static_assert(f32_to_i16_sample(-0.5f) == -16383);

TEST(EncodeWav, MoreSamplesThanTheSizeFieldsHoldFailsWithoutTouchingThem) {
    // 2^31 samples would need a 4 GiB data chunk. Address space only, never read.
    const std::size_t count = std::size_t{1} << 31;
    // PROT_NONE makes a read of any sample crash the test, which proves that the size is checked
    // before the samples are used. MAP_NORESERVE asks the system not to set aside swap space for
    // the 8 GiB.
    void* region = ::mmap(nullptr, count * sizeof(float), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto wav = encode_wav(std::span(static_cast<const float*>(region), count));
    ::munmap(region, count * sizeof(float));
    // Checked only after the munmap, because a failing ASSERT returns from the test at once and
    // would leave the region mapped.
    ASSERT_FALSE(wav.has_value());
    EXPECT_TRUE(wav.error().starts_with("wav write: ")) << wav.error();
}

struct DataChunkCase {
    const char* name;
    std::string wav;
    std::string expected;  // the data chunk's bytes, or the error text
    bool ok;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// whole struct.
void PrintTo(const DataChunkCase& c, std::ostream* os) { *os << c.name; }

class WavDataChunk : public testing::TestWithParam<DataChunkCase> {};

TEST_P(WavDataChunk, WalksTheChunks) {
    const DataChunkCase& c = GetParam();
    auto data = wav_data_chunk(c.wav);
    if (c.ok) {
        ASSERT_TRUE(data.has_value()) << data.error();
        EXPECT_EQ(*data, c.expected);
    } else {
        ASSERT_FALSE(data.has_value()) << to_hex(*data);
        EXPECT_EQ(data.error(), c.expected);
    }
}

// The body is filler, not a usable format description: the walk has to step over this chunk by its
// size alone. Several cases leave it out and still expect their data.
const std::string FMT = chunk("fmt ", 16, std::string(16, '\x01'));

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores. In the pad byte case LIST starts at 12 + 24 = 36 and its 3 bytes end at
// 47, so the next header is at 48. The partial header case ends after 7 of the 8 header bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, WavDataChunk,
    testing::Values(
        DataChunkCase{"plain", riff(FMT + chunk("data", 4, "abcd")), "abcd", true},
        DataChunkCase{"odd_list_chunk_is_followed_by_a_pad_byte",
                      riff(FMT + chunk("LIST", 3, "xyz") + std::string(1, '\0') + chunk("data", 2, "ab")), "ab", true},
        DataChunkCase{"data_size_beyond_the_end_is_cut", riff(chunk("data", 1000, "abc")), "abc", true},
        DataChunkCase{"first_data_chunk_wins", riff(chunk("data", 2, "ab") + chunk("data", 2, "cd")), "ab", true},
        DataChunkCase{"empty_data_chunk", riff(FMT + chunk("data", 0, "")), "", true},
        DataChunkCase{"no_data_chunk", riff(FMT), "WAV has no data chunk", false},
        DataChunkCase{"only_the_riff_header", riff(""), "WAV has no data chunk", false},
        DataChunkCase{"partial_chunk_header_at_the_end", riff(FMT + std::string("data\x04\0\0", 7)), "WAV has no data chunk", false},
        // Sizes that a 32-bit cursor would wrap past the end of memory, or back to byte 0.
        DataChunkCase{"huge_chunk_size", riff(chunk("LIST", 0xFFFFFFFFu, "") + chunk("data", 2, "ab")),
                      "WAV has no data chunk", false},
        DataChunkCase{"chunk_size_that_wraps_to_the_start", riff(chunk("LIST", 0xFFFFFFF3u, "") + chunk("data", 2, "ab")),
                      "WAV has no data chunk", false},
        DataChunkCase{"odd_chunk_without_room_for_its_pad", riff(chunk("LIST", 1, "x")), "WAV has no data chunk", false},
        DataChunkCase{"shorter_than_twelve_bytes", std::string("RIFF\0\0\0\0WAV", 11), "not a WAV", false},
        DataChunkCase{"empty", "", "not a WAV", false},
        DataChunkCase{"not_riff", "RIFX" + le32(4) + "WAVE" + chunk("data", 2, "ab"), "not a WAV", false},
        DataChunkCase{"not_wave", "RIFF" + le32(4) + "AVI " + chunk("data", 2, "ab"), "not a WAV", false}),
    [](const testing::TestParamInfo<DataChunkCase>& info) { return info.param.name; });

TEST(WavChannel0Samples, LittleEndianSignedAndOddLastByteIgnored) {
    const std::string data("\x01\x80\xff\x7f\xfe\xff\x05", 7);
    // 01 80 is 0x8001, which is -32767 as a signed value; ff 7f is 32767 and fe ff is -2. The
    // seventh byte has no partner and is dropped.
    EXPECT_EQ(wav_channel0_samples(data), (std::vector<std::int16_t>{-32767, 32767, -2}));
    EXPECT_TRUE(wav_channel0_samples("").empty());
    EXPECT_TRUE(wav_channel0_samples("\x09").empty());
}

TEST(WavRoundTrip, ReaderGivesBackWhatTheWriterWrote) {
    std::vector<float> samples(16001);
    // The 0.9 amplitude keeps the wave clear of the clamping limits.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.9f * std::sin(static_cast<float>(i) * 0.01f);
    auto wav = encode_wav(samples);
    ASSERT_TRUE(wav.has_value()) << wav.error();
    auto data = wav_data_chunk(*wav);
    ASSERT_TRUE(data.has_value()) << data.error();
    // Compared with the converted samples, not the floats, because the 16-bit step loses
    // precision.
    EXPECT_EQ(wav_channel0_samples(*data), f32_to_i16(samples));
}

}  // namespace
}  // namespace qf
