#pragma once
// Ogg/Opus packaging of 16 kHz mono audio: a whole recording in one call, or a stream that
// grows page by page while the microphone is still open. libopus makes the packets; the
// sample conversion, the padding, the Ogg pages, their CRC and granule positions are ours.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "dictation/wav.hpp"

struct OpusEncoder;  // libopus

namespace qf {

inline constexpr std::int32_t OPUS_SAMPLE_RATE = 16000;
inline constexpr std::size_t OPUS_FRAME_SAMPLES = 320;  // 20 ms, one packet
inline constexpr std::int32_t OPUS_BITRATE = 24000;
inline constexpr std::size_t OPUS_MAX_PACKET_BYTES = 1500;
// The encoder's look-ahead (104 samples at 16 kHz) in 48 kHz samples: what a decoder drops
// at the start of the stream.
inline constexpr std::uint16_t OPUS_PRE_SKIP = 312;
// Granule positions count 48 kHz samples: 960 per 20 ms packet, 3 per 16 kHz sample.
inline constexpr std::uint64_t OPUS_GRANULE_PER_PACKET = 960;
inline constexpr std::uint64_t OPUS_GRANULE_PER_SAMPLE = 3;
inline constexpr std::string_view OPUS_VENDOR = "Quillfen Desktop";

inline constexpr std::uint32_t OGG_STREAM_SERIAL = 0x514C464E;
inline constexpr std::size_t OGG_MAX_LACING_VALUES = 255;
// Audio packets per page: a whole file packs a second per page; a stream sends every 200 ms.
inline constexpr std::size_t OGG_FILE_PAGE_PACKETS = 50;
inline constexpr std::size_t OGG_STREAM_PAGE_PACKETS = 10;

// The header type byte of a page. A packet never continues onto the next page, so the
// continuation flag is never used.
enum class OggPageType : std::uint8_t { Plain = 0, BeginStream = 2, EndStream = 4 };

struct OpusEncoderDeleter {
    void operator()(OpusEncoder* encoder) const noexcept;
};
using OpusEncoderHandle = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;

// 16 kHz, mono, VoIP, 24 kbit/s. Fails with "opus_encoder_create failed: N" or
// "set bitrate failed: N" (N is libopus's error number).
[[nodiscard]] Result<OpusEncoderHandle> opus_encoder_new();

// One 20 ms frame as one packet of at most 1500 bytes, or "opus_encode failed: N".
[[nodiscard]] Result<std::string> encode_opus_frame(OpusEncoder& encoder,
                                                    std::span<const std::int16_t, OPUS_FRAME_SAMPLES> frame);

// The packets of every frame in order, or the first error. The count must be whole frames.
[[nodiscard]] Result<std::vector<std::string>> encode_all_frames(OpusEncoder& encoder,
                                                                 std::span<const std::int16_t> samples);

[[nodiscard]] std::string opus_head_packet();
[[nodiscard]] std::string opus_tags_packet();

// Lacing values a packet of this many bytes takes on a page: one per full 255 bytes and one
// for the rest (0 when the size is a multiple of 255).
[[nodiscard]] constexpr std::size_t ogg_lacing_values(std::size_t packet_bytes) { return packet_bytes / 255 + 1; }

// Appends one page holding exactly these packets to `out` and advances the sequence number.
// Fails, writing nothing, when the packets need more than 255 lacing values.
[[nodiscard]] Status write_ogg_page(std::span<const std::string> packets, std::uint64_t granule,
                                    std::uint32_t& page_sequence, OggPageType type, std::string& out);

// Zero samples appended to a recording of `num_samples` before its last frame is encoded:
// enough for the decoder's look-ahead to reach the recording's last sample, then up to a
// whole frame.
[[nodiscard]] std::size_t opus_padding_samples(std::uint64_t num_samples);

// The last page's granule position: the recording's own length after the pre-skip, which
// cuts the padding off at the decoder.
[[nodiscard]] std::uint64_t opus_final_granule(std::uint64_t num_packets, std::uint64_t num_samples);

// The whole file around already encoded packets of a recording of `num_samples`: the two
// header pages, then audio pages of up to 50 packets.
[[nodiscard]] Result<std::string> write_ogg_opus_file(std::span<const std::string> packets,
                                                      std::uint64_t num_samples);

// A complete Ogg/Opus file of the samples of a WAV file's data chunk. Fails with "not a WAV",
// "WAV has no data chunk", "empty PCM" or an encoder error; nothing partial is returned.
[[nodiscard]] Result<std::string> encode_ogg_opus(std::string_view wav);

class OpusStreamEncoder;

// A stream whose output already holds the OpusHead and OpusTags pages.
[[nodiscard]] Result<OpusStreamEncoder> start_opus_stream();

// Encodes the last samples and whatever was left, and returns every page not yet taken, the
// last one marked as the end of the stream. The encoder goes with the stream.
[[nodiscard]] Result<std::string> finish_opus_stream(OpusStreamEncoder stream,
                                                     std::span<const std::int16_t> last_samples);

// The Ogg/Opus stream of the streaming upload: samples go in as they are captured, finished
// pages come out. A page is written when its eleventh packet arrives, so nothing waits longer
// than ten packets (200 ms).
class OpusStreamEncoder {
public:
    OpusStreamEncoder(OpusStreamEncoder&&) noexcept = default;
    OpusStreamEncoder& operator=(OpusStreamEncoder&&) noexcept = default;

    // Appends the samples and encodes every whole frame. An encode error ends the call: the
    // frames of this call not yet encoded are dropped, and pages written before stay.
    [[nodiscard]] Status push_pcm(std::span<const std::int16_t> samples);

    // The bytes of the pages finished since the last call.
    [[nodiscard]] std::string take_output();

    [[nodiscard]] std::size_t pending_packet_count() const { return m_pending.size(); }
    [[nodiscard]] std::uint64_t packet_count() const { return m_packets; }
    [[nodiscard]] std::uint64_t total_samples() const { return m_total; }

private:
    explicit OpusStreamEncoder(OpusEncoderHandle encoder) : m_encoder(std::move(encoder)) {}
    [[nodiscard]] Status drain_frames();
    [[nodiscard]] Status add_packet(std::string packet);

    friend Result<OpusStreamEncoder> start_opus_stream();
    friend Result<std::string> finish_opus_stream(OpusStreamEncoder stream, std::span<const std::int16_t> last_samples);

    std::vector<std::int16_t> m_pcm;     // received, not yet encoded (under a frame after a drain)
    std::vector<std::string> m_pending;  // encoded, not yet on a page
    std::size_t m_lacing = 0;            // lacing values the pending packets take
    std::uint64_t m_packets = 0;         // encoded so far, on a page or pending
    std::uint64_t m_total = 0;           // samples received, before padding
    std::uint32_t m_page_sequence = 0;
    std::string m_output;  // finished pages the sender has not taken
    OpusEncoderHandle m_encoder;
};

}  // namespace qf
