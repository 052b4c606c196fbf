/*
 * Checks Ogg Opus output in three layers: single pages, whole recordings encoded from WAV, and a
 * stream fed piece by piece. Single pages are compared byte for byte with what libogg builds.
 * Longer output goes through parse_ogg, which turns bytes into Page records, and then mostly
 * through expect_well_formed, which checks page order, flags and granules. The arithmetic behind
 * the expected numbers is shared: a packet covers 320 samples or 960 granule units, a sample is 3
 * units, and 312 units of pre-skip come first.
 */
#include "dictation/opus_upload.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <ogg/ogg.h>

#include <climits>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/audio_signals.hpp"

namespace qf {
namespace {

struct Page {
    // Flag byte of the Ogg page header: 2 begins a stream, 4 ends it, and 0 is a page in between
    // that starts with a fresh packet.
    int header_type = 0;
    std::uint64_t granule = 0;
    std::uint32_t serial = 0;
    long sequence = 0;
    std::size_t size = 0;
    std::vector<std::string> packets;
};

// Reads a stream with libogg, which drops pages whose CRC does not match; a dropped page or a
// byte left over fails the test.
std::vector<Page> parse_ogg(const std::string& bytes) {
    std::vector<Page> pages;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    // The whole input goes in at once, so a later return of 0 from ogg_sync_pageout means the data
    // is used up, not that more should be fed.
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer);
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    std::size_t consumed = 0;
    ogg_page og;
    for (;;) {
        const int got = ogg_sync_pageout(&sync, &og);
        if (got == 0) break;
        if (got < 0) {
            ADD_FAILURE() << "libogg skipped bytes (bad capture pattern or CRC) after page " << pages.size();
            continue;
        }
        Page page;
        page.header_type = og.header[5];
        page.granule = static_cast<std::uint64_t>(ogg_page_granulepos(&og));
        page.serial = static_cast<std::uint32_t>(ogg_page_serialno(&og));
        page.sequence = ogg_page_pageno(&og);
        page.size = static_cast<std::size_t>(og.header_len + og.body_len);
        consumed += page.size;
        // Each page gets its own stream state, so packets are never joined across pages. The
        // packet bytes are copied out before ogg_stream_clear, because ogg_packet points into the
        // stream's memory.
        ogg_stream_state stream;
        ogg_stream_init(&stream, ogg_page_serialno(&og));
        stream.pageno = ogg_page_pageno(&og);  // take the page as the next one expected
        EXPECT_EQ(ogg_stream_pagein(&stream, &og), 0);
        ogg_packet packet;
        while (ogg_stream_packetout(&stream, &packet) == 1) {
            page.packets.emplace_back(reinterpret_cast<const char*>(packet.packet), static_cast<std::size_t>(packet.bytes));
        }
        ogg_stream_clear(&stream);
        pages.push_back(std::move(page));
    }
    ogg_sync_clear(&sync);
    // Only returned pages were counted, so an incomplete page at the end, which libogg does not
    // report as an error, shows up as a difference here.
    EXPECT_EQ(consumed, bytes.size());
    return pages;
}

// The page libogg itself builds for these packets.
std::string libogg_page(const std::vector<std::string>& packets, std::uint64_t granule, std::uint32_t sequence,
                        OggPageType type) {
    ogg_stream_state os;
    ogg_stream_init(&os, static_cast<int>(OGG_STREAM_SERIAL));
    os.pageno = sequence;
    // libogg sets the begin flag on the first page of a state whose b_o_s is still 0. Setting it
    // beforehand makes this page look like a later one.
    if (type != OggPageType::BeginStream) os.b_o_s = 1;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ogg_packet p{};
        p.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(packets[i].data()));
        p.bytes = static_cast<long>(packets[i].size());
        p.e_o_s = (type == OggPageType::EndStream && i + 1 == packets.size()) ? 1 : 0;
        p.granulepos = static_cast<ogg_int64_t>(granule);
        p.packetno = static_cast<ogg_int64_t>(i);
        ogg_stream_packetin(&os, &p);
    }
    ogg_page og;
    std::string page;
    // A plain flush may close a page once its body passes about 4 KB. INT_MAX lifts that
    // threshold, leaving the 255 lacing values as the limit, and the second call proves that
    // nothing was left over.
    if (ogg_stream_flush_fill(&os, &og, INT_MAX) != 0) {
        page.assign(reinterpret_cast<const char*>(og.header), static_cast<std::size_t>(og.header_len));
        page.append(reinterpret_cast<const char*>(og.body), static_cast<std::size_t>(og.body_len));
    }
    EXPECT_EQ(ogg_stream_flush_fill(&os, &og, INT_MAX), 0) << "libogg needed a second page";
    ogg_stream_clear(&os);
    return page;
}

// Fills the packets with a repeatable byte sequence, 228, 167 and so on, that runs on from one
// packet to the next. The bytes are not Opus data, which is enough for code that only frames
// packets.
std::vector<std::string> packets_of_sizes(const std::vector<std::size_t>& sizes) {
    std::vector<std::string> packets;
    unsigned char next = 7;
    for (std::size_t size : sizes) {
        std::string p(size, '\0');
        for (char& c : p) c = static_cast<char>(next = static_cast<unsigned char>(next * 31 + 11));
        packets.push_back(std::move(p));
    }
    return packets;
}

std::string wav_of(const std::vector<float>& samples) {
    auto wav = encode_wav(samples);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and the
    // caller goes on with an empty string.
    EXPECT_TRUE(wav.has_value());
    return wav.value_or("");
}

// Skips the two header pages and joins the rest in order, so that outputs with different page
// layouts can be compared packet by packet.
std::vector<std::string> audio_packets(const std::vector<Page>& pages) {
    std::vector<std::string> out;
    for (std::size_t i = 2; i < pages.size(); ++i) out.insert(out.end(), pages[i].packets.begin(), pages[i].packets.end());
    return out;
}

// What every file and stream must satisfy for a decoder to give back exactly the recording.
void expect_well_formed(const std::vector<Page>& pages, std::uint64_t num_samples) {
    // Guards the indexing below. ASSERT returns only from this helper, so callers that index pages
    // themselves still check the count.
    ASSERT_GE(pages.size(), 3u);
    EXPECT_EQ(pages[0].header_type, 2);
    // 27 header bytes, 1 lacing value and a 19-byte packet make 47; the tags page has 27 + 1 + 32
    // = 60.
    EXPECT_EQ(pages[0].size, 47u);
    EXPECT_EQ(pages[0].packets, std::vector<std::string>{opus_head_packet()});
    EXPECT_EQ(pages[1].header_type, 0);
    EXPECT_EQ(pages[1].size, 60u);
    EXPECT_EQ(pages[1].packets, std::vector<std::string>{opus_tags_packet()});
    std::uint64_t packets = 0;
    std::uint64_t previous_granule = 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const Page& page = pages[i];
        EXPECT_EQ(page.serial, OGG_STREAM_SERIAL);
        EXPECT_EQ(page.sequence, static_cast<long>(i));
        if (i < 2) {
            EXPECT_EQ(page.granule, 0u);
            continue;
        }
        ASSERT_FALSE(page.packets.empty()) << "page " << i;
        packets += page.packets.size();
        const bool last = i + 1 == pages.size();
        EXPECT_EQ(page.header_type, last ? 4 : 0) << "page " << i;
        EXPECT_GE(page.granule, previous_granule) << "page " << i;
        // Before the last page the granule counts whole packets, 960 units each. The last one is
        // exempt because it is cut to the recording's length.
        if (!last) {
            EXPECT_EQ(page.granule, OPUS_GRANULE_PER_PACKET * packets) << "page " << i;
        }
        previous_granule = page.granule;
    }
    // The decoder plays granule minus pre-skip: the recording's own length at 48 kHz, and
    // what it trims at the end is less than one packet.
    EXPECT_EQ(pages.back().granule, OPUS_PRE_SKIP + OPUS_GRANULE_PER_SAMPLE * num_samples);
    // For 16000 samples the final granule is 312 + 48000 = 48312, and 51 packets cover 48960, so
    // 648 units are trimmed. The subtraction is unsigned: with too few packets it wraps to a huge
    // value and fails as well.
    EXPECT_LT(OPUS_GRANULE_PER_PACKET * packets - pages.back().granule, OPUS_GRANULE_PER_PACKET);
}

TEST(OpusHeaders, HeadAndTagsPacketsByteForByte) {
    // After the name come version 1 and one channel, then little-endian fields: 0x0138 = 312
    // pre-skip, 0x3e80 = 16000 Hz input rate, no gain, and mapping family 0.
    EXPECT_EQ(to_hex(opus_head_packet()), "4f707573486561640101" "3801" "803e0000" "0000" "00");
    // The explicit length keeps the embedded zero bytes: 8 for the name, 4 for the vendor length
    // (16), 16 for the vendor text and 4 for a comment count of 0.
    EXPECT_EQ(to_hex(opus_tags_packet()), to_hex(std::string("OpusTags\x10\0\0\0Quillfen Desktop\0\0\0\0", 32)));
}

struct PageCase {
    const char* name;
    std::vector<std::size_t> sizes;
    std::uint64_t granule;
    std::uint32_t sequence;
    OggPageType type;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class WriteOggPage : public testing::TestWithParam<PageCase> {};

TEST_P(WriteOggPage, MatchesLibogg) {
    const PageCase& c = GetParam();
    const auto packets = packets_of_sizes(c.sizes);
    // The writer has to append to what is already there and advance the sequence it gets by
    // reference, so the number before the call is kept in c.sequence for libogg's page.
    std::string out = "prefix";
    std::uint32_t sequence = c.sequence;
    ASSERT_TRUE(write_ogg_page(packets, c.granule, sequence, c.type, out).has_value());
    EXPECT_EQ(sequence, c.sequence + 1);
    ASSERT_TRUE(out.starts_with("prefix"));
    EXPECT_EQ(to_hex(out.substr(6)), to_hex(libogg_page(packets, c.granule, c.sequence, c.type)));
}

// A packet takes size / 255 + 1 lacing values, so 254, 255, 256, 510 and 1 bytes take 1, 2, 2, 3
// and 1. The granule in that case has eight different bytes, which exposes a wrong byte order. 255
// one-byte packets fill the lacing table completely.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteOggPage,
    testing::Values(PageCase{"stream_head", {19}, 0, 0, OggPageType::BeginStream},
                    PageCase{"lacing_around_255", {254, 255, 256, 510, 1}, 0x0123456789ABCDEFull, 7, OggPageType::Plain},
                    PageCase{"fifty_packets", std::vector<std::size_t>(50, 61), 48000, 2, OggPageType::Plain},
                    PageCase{"exactly_255_lacing_values", std::vector<std::size_t>(255, 1), 960, 3, OggPageType::Plain},
                    PageCase{"end_of_stream", {1500, 1500, 3}, 312, 300, OggPageType::EndStream}),
    [](const testing::TestParamInfo<PageCase>& info) { return info.param.name; });

TEST(WriteOggPageLacing, PacketOf255BytesTakesTwoLacingValues) {
    std::string out;
    std::uint32_t sequence = 0;
    ASSERT_TRUE(write_ogg_page(packets_of_sizes({255}), 0, sequence, OggPageType::Plain, out).has_value());
    // A lacing value below 255 ends a packet, so 255 bytes need a closing 0. Byte 26 holds the
    // number of lacing values and the table starts at byte 27.
    ASSERT_EQ(out.size(), 27u + 2 + 255);
    EXPECT_EQ(static_cast<unsigned char>(out[26]), 2);
    EXPECT_EQ(static_cast<unsigned char>(out[27]), 255);
    EXPECT_EQ(static_cast<unsigned char>(out[28]), 0);
}

TEST(WriteOggPageLacing, MoreThan255LacingValuesFailsAndWritesNothing) {
    // 254 one-byte packets and one of 255 bytes: 256 lacing values.
    std::vector<std::size_t> sizes(254, 1);
    sizes.push_back(255);
    std::string out = "kept";
    std::uint32_t sequence = 4;
    // The lacing count is a single byte, so 256 does not fit. The failure must leave both the
    // output and the sequence untouched, so no page number is lost.
    auto page = write_ogg_page(packets_of_sizes(sizes), 0, sequence, OggPageType::Plain, out);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(sequence, 4u);
}

struct AudioPage {
    std::size_t packets;
    std::uint64_t granule;
};

struct LayoutCase {
    const char* name;
    std::size_t num_samples;
    std::vector<AudioPage> pages;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class EncodeOggOpusLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(EncodeOggOpusLayout, PagesPacketsAndGranules) {
    const LayoutCase& c = GetParam();
    auto ogg = encode_ogg_opus(wav_of(test::speechlike_16k(c.num_samples)));
    ASSERT_TRUE(ogg.has_value()) << ogg.error();
    const auto pages = parse_ogg(*ogg);
    expect_well_formed(pages, c.num_samples);
    ASSERT_EQ(pages.size(), 2 + c.pages.size());
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
        EXPECT_EQ(pages[2 + i].packets.size(), c.pages[i].packets) << "audio page " << i;
        EXPECT_EQ(pages[2 + i].granule, c.pages[i].granule) << "audio page " << i;
    }
}

// The last granule is 312 + 3 * samples, and the packets are that divided by 960, rounded up. 320
// samples give 1272 and need 2 packets, 15700 give 47412 and fit in 50, and 16000 give 48312 and
// need a 51st, which opens a new page.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeOggOpusLayout,
    testing::Values(LayoutCase{"one_sample", 1, {{1, 315}}},
                    LayoutCase{"one_frame_needs_a_second_for_the_lookahead", 320, {{2, 1272}}},
                    // The recording ends inside the 50th packet: no packet of padding alone.
                    LayoutCase{"end_inside_the_fiftieth_packet", 15700, {{50, 47412}}},
                    LayoutCase{"one_second", 16000, {{50, 48000}, {1, 48312}}},
                    LayoutCase{"one_second_and_a_sample", 16001, {{50, 48000}, {1, 48315}}},
                    LayoutCase{"two_seconds", 32000, {{50, 48000}, {50, 96000}, {1, 96312}}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// 15896 samples end at granule 48000 exactly, the most that 50 packets cover, so this range has
// lengths with one audio page and with two.
TEST(EncodeOggOpus, EveryLengthAroundAPageBoundaryEndsExactly) {
    // Covers every remainder class of the last frame, on both sides of the 50-packet page.
    for (std::size_t n = 15600; n < 16420; n += 11) {
        SCOPED_TRACE(n);
        auto ogg = encode_ogg_opus(wav_of(test::speechlike_16k(n)));
        ASSERT_TRUE(ogg.has_value()) << ogg.error();
        expect_well_formed(parse_ogg(*ogg), n);
    }
}

struct EncodeErrorCase {
    const char* name;
    std::string wav;
    const char* error;
};
void PrintTo(const EncodeErrorCase& c, std::ostream* os) { *os << c.name; }

class EncodeOggOpusErrors : public testing::TestWithParam<EncodeErrorCase> {};

TEST_P(EncodeOggOpusErrors, FailsWithItsText) {
    auto ogg = encode_ogg_opus(GetParam().wav);
    ASSERT_FALSE(ogg.has_value());
    EXPECT_EQ(ogg.error(), GetParam().error);
}

// Appends raw bytes to an empty WAV and patches the little-endian data size at byte 40, so the
// chunk can have sizes that whole 16-bit samples never give.
std::string with_data(std::string data) {
    std::string wav = wav_of({});
    wav += data;
    const auto size = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) wav[40 + static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return wav;
}

// Cutting at byte 36 keeps the RIFF header (12 bytes) and the format chunk (24) and removes the
// data chunk. One data byte is half a 16-bit sample, so it counts as empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeOggOpusErrors,
    testing::Values(EncodeErrorCase{"empty_input", "", "not a WAV"},
                    EncodeErrorCase{"short_input", "RIFF", "not a WAV"},
                    EncodeErrorCase{"not_riff", "RIFX" + wav_of({0.5f}).substr(4), "not a WAV"},
                    EncodeErrorCase{"no_data_chunk", wav_of({0.5f}).substr(0, 36), "WAV has no data chunk"},
                    EncodeErrorCase{"empty_data_chunk", wav_of({}), "empty PCM"},
                    EncodeErrorCase{"data_chunk_of_one_byte", with_data("\x05"), "empty PCM"}),
    [](const testing::TestParamInfo<EncodeErrorCase>& info) { return info.param.name; });

// RIFF chunks are padded to an even length: the 3 bytes 'abc' are followed by a pad byte that the
// size field leaves out. A reader that skipped only 3 bytes would look for the data chunk one byte
// too early.
TEST(EncodeOggOpus, FindsDataAfterAnOddSizedChunk) {
    const std::string ours = wav_of(test::speechlike_16k(640));
    std::string wav = ours.substr(0, 36) + std::string("LIST\x03\0\0\0abc\0", 12) + ours.substr(36);
    auto from_plain = encode_ogg_opus(ours);
    auto from_listed = encode_ogg_opus(wav);
    ASSERT_TRUE(from_plain.has_value() && from_listed.has_value());
    EXPECT_EQ(*from_listed, *from_plain);
}

// 1400 = 5 * 255 + 125, hence 6 lacing values. 42 packets use 252 of the 255, and a 43rd would
// need 258. The last page's granule follows the sample count passed in, not the number of packets.
TEST(WriteOggOpusFile, LargePacketsSplitPagesAtTheLacingLimit) {
    // 1400-byte packets take 6 lacing values each: 42 fit a page.
    const auto packets = packets_of_sizes(std::vector<std::size_t>(100, 1400));
    auto file = write_ogg_opus_file(packets, 31900);
    ASSERT_TRUE(file.has_value()) << file.error();
    const auto pages = parse_ogg(*file);
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_EQ(pages[2].packets.size(), 42u);
    EXPECT_EQ(pages[3].packets.size(), 42u);
    EXPECT_EQ(pages[4].packets.size(), 16u);
    EXPECT_EQ(pages[2].granule, 42u * 960);
    EXPECT_EQ(pages[3].granule, 84u * 960);
    EXPECT_EQ(pages[4].granule, 312u + 3 * 31900);
    EXPECT_EQ(audio_packets(pages), packets);
    // 255 * 255 bytes need 255 full lacing values and a closing 0, so the packet cannot fit a page
    // even alone and the call fails.
    EXPECT_FALSE(write_ogg_opus_file(packets_of_sizes({255 * 255}), 100).has_value());
}

// The header pages, 47 + 60 = 107 bytes, are ready before any sample arrives and equal those of a
// file. take_output hands bytes over once, so a second call returns nothing.
TEST(OpusStream, StartHoldsTheHeaderPages) {
    auto stream = start_opus_stream();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    const std::string first = stream->take_output();
    ASSERT_EQ(first.size(), 107u);
    auto file = encode_ogg_opus(wav_of({0.1f}));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(first, file->substr(0, 107));
    EXPECT_TRUE(stream->take_output().empty());
}

// 8100 samples make 25 whole packets and leave 100 samples that total_samples counts but no packet
// holds yet. Two pages of 10 have gone out and 5 packets are pending; none of these pages has the
// end flag, since the stream is still open.
TEST(OpusStream, PageIsWrittenWhenTheEleventhPacketArrives) {
    auto stream = start_opus_stream();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    const std::string headers = stream->take_output();
    const auto pcm = f32_to_i16(test::speechlike_16k(25 * 320 + 100));
    ASSERT_TRUE(stream->push_pcm(pcm).has_value());
    const auto pages = parse_ogg(headers + stream->take_output());
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[2].packets.size(), 10u);
    EXPECT_EQ(pages[2].granule, 9600u);
    EXPECT_EQ(pages[3].packets.size(), 10u);
    EXPECT_EQ(pages[3].granule, 19200u);
    EXPECT_EQ(pages[3].header_type, 0);
    EXPECT_EQ(stream->pending_packet_count(), 5u);
    EXPECT_EQ(stream->packet_count(), 25u);
    EXPECT_EQ(stream->total_samples(), 25u * 320 + 100);
    EXPECT_TRUE(stream->take_output().empty());
}

// Feeds the samples in pieces of the given sizes (cycled), taking the output after each.
std::string stream_in_pieces(const std::vector<std::int16_t>& pcm, const std::vector<std::size_t>& pieces,
                             std::size_t keep_for_finish) {
    auto stream = start_opus_stream();
    EXPECT_TRUE(stream.has_value());
    if (!stream) return {};
    std::string sent = stream->take_output();
    std::size_t at = 0;
    // keep_for_finish must not exceed the number of samples, or the unsigned subtraction wraps.
    const std::size_t pushed_end = pcm.size() - keep_for_finish;
    // Some piece size must be above 0, or the position never moves and the loop does not end.
    for (std::size_t k = 0; at < pushed_end; ++k) {
        const std::size_t n = std::min(pieces[k % pieces.size()], pushed_end - at);
        EXPECT_TRUE(stream->push_pcm(std::span(pcm).subspan(at, n)).has_value());
        at += n;
        sent += stream->take_output();
    }
    auto rest = finish_opus_stream(std::move(*stream), std::span(pcm).subspan(pushed_end));
    EXPECT_TRUE(rest.has_value());
    return sent + rest.value_or("");
}

// 52345 samples end at granule 157347, which takes 164 packets: 16 pages of 10 and a last one of
// 4, which the loop leaves out. The piece sizes lie on and around the 320-sample packet, so
// samples left over from one push must carry into the next.
TEST(OpusStream, GrowingStreamCarriesTheWholeRecordingsPackets) {
    const std::vector<float> samples = test::speechlike_16k(52345);
    const auto pcm = f32_to_i16(samples);
    const std::string whole = stream_in_pieces(pcm, {pcm.size()}, 0);
    const auto pages = parse_ogg(whole);
    expect_well_formed(pages, pcm.size());
    for (std::size_t i = 2; i + 1 < pages.size(); ++i) EXPECT_EQ(pages[i].packets.size(), 10u) << "page " << i;

    // However the samples arrive, the bytes are the same.
    EXPECT_EQ(stream_in_pieces(pcm, {1, 319, 320, 321, 3200, 7, 6400}, 0), whole);
    // Here finish_opus_stream gets the last 1234 samples, more than three packets' worth, and must
    // encode them as a push would.
    EXPECT_EQ(stream_in_pieces(pcm, {3200}, 1234), whole);

    // The same packets as the whole-recording file; only the page layout differs.
    auto file = encode_ogg_opus(wav_of(samples));
    ASSERT_TRUE(file.has_value()) << file.error();
    const auto file_pages = parse_ogg(*file);
    EXPECT_EQ(audio_packets(pages), audio_packets(file_pages));
    EXPECT_EQ(pages.back().granule, file_pages.back().granule);
}

// Ten packets cover 9600 units, which 3096 samples fill exactly, so longer inputs in this range
// need a second audio page.
TEST(OpusStream, EveryLengthAroundATenPacketPageEndsExactly) {
    for (std::size_t n = 2880; n < 3540; n += 11) {
        SCOPED_TRACE(n);
        const auto pcm = f32_to_i16(test::speechlike_16k(n));
        expect_well_formed(parse_ogg(stream_in_pieces(pcm, {3200}, 0)), n);
    }
}

// Unlike encode_ogg_opus, which refuses empty audio, a stream without samples still ends properly.
// One packet covers the 312 units of pre-skip, and after those are dropped nothing is left to
// play.
TEST(OpusStream, FinishWithoutAnySampleEndsTheStreamAtZeroLength) {
    const std::string bytes = stream_in_pieces({}, {1}, 0);
    const auto pages = parse_ogg(bytes);
    expect_well_formed(pages, 0);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[2].granule, 312u);
    EXPECT_EQ(pages[2].packets.size(), 1u);
}

}  // namespace
}  // namespace qf
