/*
 * Turns 16 kHz mono samples into Opus packets and wraps them in Ogg pages, either as one finished
 * file or as a growing stream. Both routes share the same steps: one packet per 320 samples, then
 * pages that are laid out and checksummed in one place, with one sequence number running through
 * header and audio pages. The sample count before padding is carried to the end, because the last
 * page's granule position depends on it. In a stream, samples move from m_pcm through m_pending to
 * m_output, where the header pages already wait.
 */
#include "dictation/opus_upload.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <array>

namespace qf {

namespace {

// The Ogg CRC: polynomial 0x04C11DB7, initial value 0, most significant bit first, no
// reflection and no final inversion.
constexpr std::array<std::uint32_t, 256> make_ogg_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        // One step per bit of the index. For i = 1 the set bit needs seven plain shifts to reach
        // the top; the eighth shifts it out and leaves 0x04C11DB7 as the entry.
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        table[i] = r;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> OGG_CRC_TABLE = make_ogg_crc_table();

std::uint32_t ogg_crc(std::string_view bytes) {
    std::uint32_t crc = 0;
    for (const char c : bytes) crc = (crc << 8) ^ OGG_CRC_TABLE[((crc >> 24) ^ static_cast<unsigned char>(c)) & 0xFF];
    return crc;
}

// Shifting instead of copying memory keeps the output independent of the host's byte order. 312 in
// two bytes becomes 0x38, 0x01. `bytes` must not exceed 8, the width of `value`.
void append_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_le32(char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

void OpusEncoderDeleter::operator()(OpusEncoder* encoder) const noexcept { opus_encoder_destroy(encoder); }

Result<OpusEncoderHandle> opus_encoder_new() {
    int error = OPUS_OK;
    // The handle owns the encoder before anything is checked, so the return on a bitrate failure
    // also destroys it.
    OpusEncoderHandle encoder(opus_encoder_create(OPUS_SAMPLE_RATE, 1, OPUS_APPLICATION_VOIP, &error));
    if (error != OPUS_OK || !encoder) return fail("opus_encoder_create failed: " + std::to_string(error));
    const int set = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(OPUS_BITRATE));
    if (set != OPUS_OK) return fail("set bitrate failed: " + std::to_string(set));
    return encoder;
}

// The span's fixed extent rules out a frame of another length at compile time. The encoder carries
// state from one frame to the next, so the frames of a recording must come in order, through the
// same encoder.
Result<std::string> encode_opus_frame(OpusEncoder& encoder, std::span<const std::int16_t, OPUS_FRAME_SAMPLES> frame) {
    std::array<unsigned char, OPUS_MAX_PACKET_BYTES> buffer;
    const opus_int32 size = opus_encode(&encoder, frame.data(), static_cast<int>(OPUS_FRAME_SAMPLES), buffer.data(),
                                        static_cast<opus_int32>(buffer.size()));
    if (size < 0) return fail("opus_encode failed: " + std::to_string(size));
    // A non-negative result is the packet's length; the buffer beyond it is uninitialised and is
    // not copied.
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(size));
}

Result<std::vector<std::string>> encode_all_frames(OpusEncoder& encoder, std::span<const std::int16_t> samples) {
    // Without this check the last first<OPUS_FRAME_SAMPLES>() could reach past the end of the
    // samples. An empty input passes and gives no packets.
    if (samples.size() % OPUS_FRAME_SAMPLES != 0) return fail("opus frames: not a whole number of frames");
    std::vector<std::string> packets;
    packets.reserve(samples.size() / OPUS_FRAME_SAMPLES);
    for (std::size_t at = 0; at < samples.size(); at += OPUS_FRAME_SAMPLES) {
        packets.push_back(TRY(encode_opus_frame(encoder, samples.subspan(at).first<OPUS_FRAME_SAMPLES>())));
    }
    return packets;
}

std::string opus_head_packet() {
    std::string head = "OpusHead";
    head.push_back(1);  // version
    head.push_back(1);  // channels
    append_le(head, OPUS_PRE_SKIP, 2);
    append_le(head, OPUS_SAMPLE_RATE, 4);
    append_le(head, 0, 2);  // output gain
    head.push_back(0);      // mapping family: mono
    return head;
}

std::string opus_tags_packet() {
    std::string tags = "OpusTags";
    append_le(tags, OPUS_VENDOR.size(), 4);
    tags.append(OPUS_VENDOR);
    append_le(tags, 0, 4);  // no user comments
    return tags;
}

Status write_ogg_page(std::span<const std::string> packets, std::uint64_t granule, std::uint32_t& page_sequence,
                      OggPageType type, std::string& out) {
    std::size_t lacing = 0;
    std::size_t body = 0;
    for (const auto& packet : packets) {
        lacing += ogg_lacing_values(packet.size());
        body += packet.size();
    }
    // Checked before `out` or the sequence number changes, so a failure leaves both as they were.
    // It also guarantees that the count fits its single byte below.
    if (lacing > OGG_MAX_LACING_VALUES) return fail("ogg page: more than 255 lacing values");

    // `out` may already hold earlier pages, so the CRC's range and position are taken relative to
    // this page's start. The 27 is the fixed header up to and including the lacing count.
    const std::size_t start = out.size();
    out.reserve(start + 27 + lacing + body);
    out.append("OggS");
    out.push_back(0);  // version
    out.push_back(static_cast<char>(type));
    append_le(out, granule, 8);
    append_le(out, OGG_STREAM_SERIAL, 4);
    append_le(out, page_sequence, 4);
    append_le(out, 0, 4);  // CRC, computed over the page with these bytes zero
    out.push_back(static_cast<char>(lacing));
    for (const auto& packet : packets) {
        // A value below 255 ends a packet: 600 bytes give 255, 255, 90, and 510 bytes give 255,
        // 255, 0. Without that closing 0 the reader would take the packet as unfinished.
        out.append(packet.size() / 255, static_cast<char>(255));
        out.push_back(static_cast<char>(packet.size() % 255));
    }
    for (const auto& packet : packets) out.append(packet);
    // Must come last, since the CRC covers header, lacing values and body. Its field sits at
    // offset 22, after 4 + 1 + 1 + 8 + 4 + 4 bytes.
    put_le32(out.data() + start + 22, ogg_crc(std::string_view(out).substr(start)));
    ++page_sequence;
    return {};
}

std::size_t opus_padding_samples(std::uint64_t num_samples) {
    // The decoder's output lags its input by the look-ahead, so the recording's last sample
    // comes out only once that many more samples are encoded. No more than that: a packet of
    // padding alone would land after the end, and when it starts a page of its own the end
    // can no longer be trimmed to (the granule position would have to go backwards).
    constexpr std::uint64_t lookahead = OPUS_PRE_SKIP / OPUS_GRANULE_PER_SAMPLE;
    // Rounds samples plus look-ahead (104) up to whole frames. 500 samples become 640, so 140 are
    // added; 600 become 960, so 360 are added: the padding can exceed one frame.
    const std::uint64_t padded =
        (num_samples + lookahead + OPUS_FRAME_SAMPLES - 1) / OPUS_FRAME_SAMPLES * OPUS_FRAME_SAMPLES;
    return static_cast<std::size_t>(padded - num_samples);
}

std::uint64_t opus_final_granule(std::uint64_t num_packets, std::uint64_t num_samples) {
    // For 600 samples in 3 packets the sample count decides: 312 + 3 × 600 = 2112, against 3192
    // from the packets.
    return std::min(OPUS_PRE_SKIP + OPUS_GRANULE_PER_PACKET * num_packets,
                    OPUS_PRE_SKIP + OPUS_GRANULE_PER_SAMPLE * num_samples);
}

namespace {

// Each header packet gets a page of its own, the head first, both at granule 0. They use up two
// sequence numbers, so audio pages continue from there.
std::string header_pages(std::uint32_t& page_sequence) {
    std::string out;
    const std::string head = opus_head_packet();
    const std::string tags = opus_tags_packet();
    // Single small packets always fit a page.
    (void)write_ogg_page(std::span(&head, 1), 0, page_sequence, OggPageType::BeginStream, out);
    (void)write_ogg_page(std::span(&tags, 1), 0, page_sequence, OggPageType::Plain, out);
    return out;
}

}  // namespace

Result<std::string> write_ogg_opus_file(std::span<const std::string> packets, std::uint64_t num_samples) {
    std::uint32_t page_sequence = 0;
    std::string out = header_pages(page_sequence);
    std::size_t next = 0;
    while (next < packets.size()) {
        const std::size_t first = next;
        std::size_t lacing = 0;
        // Whichever limit is met first closes the page. Packets under 255 bytes take one lacing
        // value each, so 50 fit; packets of 1500 bytes take 6 each, so only 42 do.
        while (next < packets.size() && next - first < OGG_FILE_PAGE_PACKETS &&
               lacing + ogg_lacing_values(packets[next].size()) <= OGG_MAX_LACING_VALUES) {
            lacing += ogg_lacing_values(packets[next].size());
            ++next;
        }
        // A packet that needs more than 255 lacing values by itself would leave `next` in place
        // and the loop would never end.
        if (next == first) return fail("ogg page: a packet is too large for one page");
        // `next` counts packets over all pages so far: with 120 packets the first two pages end at
        // granules 48000 and 96000, and the third takes the final one.
        const bool last = next == packets.size();
        // By the Ogg Opus mapping a granule position counts every decoded sample, the pre-skip
        // included; only the last page trims, down to the recording's own length.
        const std::uint64_t granule =
            last ? opus_final_granule(packets.size(), num_samples) : OPUS_GRANULE_PER_PACKET * next;
        TRY(write_ogg_page(packets.subspan(first, next - first), granule, page_sequence,
                           last ? OggPageType::EndStream : OggPageType::Plain, out));
    }
    return out;
}

Result<std::string> encode_ogg_opus(std::string_view wav) {
    auto data = TRY(wav_data_chunk(wav));
    std::vector<std::int16_t> pcm = wav_channel0_samples(data);
    if (pcm.empty()) return fail("empty PCM");
    // Taken before the resize, so that the final granule position excludes the padding. The padded
    // length is then the whole number of frames encode_all_frames demands.
    const std::uint64_t num_samples = pcm.size();
    pcm.resize(pcm.size() + opus_padding_samples(num_samples), 0);
    auto encoder = TRY(opus_encoder_new());
    auto packets = TRY(encode_all_frames(*encoder, pcm));
    encoder.reset();
    return write_ogg_opus_file(packets, num_samples);
}

Result<OpusStreamEncoder> start_opus_stream() {
    OpusStreamEncoder stream(TRY(opus_encoder_new()));
    stream.m_output = header_pages(stream.m_page_sequence);
    return stream;
}

Status OpusStreamEncoder::push_pcm(std::span<const std::int16_t> samples) {
    // Counts what was received, even if encoding then fails. A push of 500 samples encodes one
    // frame and keeps 180; 140 more complete the next.
    m_total += samples.size();
    m_pcm.insert(m_pcm.end(), samples.begin(), samples.end());
    return drain_frames();
}

std::string OpusStreamEncoder::take_output() { return std::exchange(m_output, {}); }

Status OpusStreamEncoder::drain_frames() {
    const std::size_t whole = m_pcm.size() / OPUS_FRAME_SAMPLES * OPUS_FRAME_SAMPLES;
    Status result;
    for (std::size_t at = 0; at < whole; at += OPUS_FRAME_SAMPLES) {
        auto packet = encode_opus_frame(*m_encoder, std::span(m_pcm).subspan(at).first<OPUS_FRAME_SAMPLES>());
        if (packet) result = add_packet(std::move(*packet));
        else result = fail(std::move(packet.error()));
        if (!result) break;  // the frames of this call not yet encoded are dropped below
    }
    // Removed once after the loop, not per frame, so the remainder is moved down a single time.
    // This also runs after an error, which keeps m_pcm under one frame.
    m_pcm.erase(m_pcm.begin(), m_pcm.begin() + static_cast<std::ptrdiff_t>(whole));
    return result;
}

Status OpusStreamEncoder::add_packet(std::string packet) {
    const std::size_t lacing = ogg_lacing_values(packet.size());
    // The full page goes out before the new packet is added, so a packet always stays pending for
    // the end-of-stream page. m_packets does not count the new one yet: the eleventh arrival
    // writes granule 9600.
    if (m_pending.size() == OGG_STREAM_PAGE_PACKETS || m_lacing + lacing > OGG_MAX_LACING_VALUES) {
        // Not the last page: its granule counts every sample its packets decode to.
        if (auto page = write_ogg_page(m_pending, OPUS_GRANULE_PER_PACKET * m_packets, m_page_sequence,
                                       OggPageType::Plain, m_output);
            !page) {
            return page;
        }
        m_pending.clear();
        m_lacing = 0;
    }
    m_pending.push_back(std::move(packet));
    m_lacing += lacing;
    ++m_packets;
    return {};
}

Result<std::string> finish_opus_stream(OpusStreamEncoder stream, std::span<const std::int16_t> last_samples) {
    TRY(stream.push_pcm(last_samples));
    // Appended directly and not through push_pcm, which would count the padding in m_total. With
    // 500 samples in total, 180 are left here and 140 zeros complete the frame, so the drain below
    // leaves nothing behind.
    stream.m_pcm.resize(stream.m_pcm.size() + opus_padding_samples(stream.m_total), 0);
    TRY(stream.drain_frames());
    TRY(write_ogg_page(stream.m_pending, opus_final_granule(stream.m_packets, stream.m_total), stream.m_page_sequence,
                       OggPageType::EndStream, stream.m_output));
    stream.m_pending.clear();
    return std::move(stream.m_output);
}

}  // namespace qf
