#include "service/audio_length.hpp"

#include <algorithm>
#include <cstdint>

namespace qf::test {

namespace {

// Little-endian values at `at`; the caller has checked that the bytes are there.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

// A RIFF/WAVE file: the "fmt " chunk must come before the "data" chunk, as every writer puts
// it. A data chunk whose size says more than the file holds (a writer that never came back
// to fill it in) counts what is there.
std::optional<double> wav_seconds(std::string_view wav) {
    if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return std::nullopt;
    std::uint64_t bytes_per_second = 0;
    std::size_t at = 12;
    while (wav.size() - at >= 8) {
        const std::string_view id = wav.substr(at, 4);
        const std::uint64_t size = little_endian(wav, at + 4, 4);
        const std::size_t body = at + 8;
        const std::size_t left = wav.size() - body;
        if (id == "fmt ") {
            if (size < 16 || left < 16) return std::nullopt;
            const std::uint64_t format = little_endian(wav, body, 2);
            const std::uint64_t channels = little_endian(wav, body + 2, 2);
            const std::uint64_t rate = little_endian(wav, body + 4, 4);
            const std::uint64_t bits = little_endian(wav, body + 14, 2);
            if (format != 1 || bits != 16 || channels == 0 || rate == 0) return std::nullopt;
            bytes_per_second = rate * channels * 2;
        } else if (id == "data") {
            if (bytes_per_second == 0) return std::nullopt;
            const std::uint64_t data = std::min<std::uint64_t>(size, left);
            return static_cast<double>(data) / static_cast<double>(bytes_per_second);
        }
        // Compared with what is left rather than added to the cursor, so no size wraps it.
        const std::uint64_t skip = size + (size & 1u);
        if (skip > left) return std::nullopt;
        at = body + static_cast<std::size_t>(skip);
    }
    return std::nullopt;
}

constexpr std::size_t OGG_PAGE_HEADER_BYTES = 27;
constexpr std::uint64_t OGG_NO_GRANULE = ~std::uint64_t{0};
constexpr double OPUS_GRANULE_RATE = 48000.0;

// An Ogg stream whose first page begins an Opus stream: its pages are walked to the last
// complete one of that stream that carries a granule position (a page cut short by the end
// of the upload ends the walk).
std::optional<double> ogg_opus_seconds(std::string_view ogg) {
    std::optional<std::uint64_t> serial;
    std::uint64_t pre_skip = 0;
    std::optional<std::uint64_t> last_granule;
    std::size_t at = 0;
    while (ogg.size() - at >= OGG_PAGE_HEADER_BYTES) {
        if (ogg.substr(at, 4) != "OggS" || ogg[at + 4] != 0) break;
        const std::uint64_t granule = little_endian(ogg, at + 6, 8);
        const std::uint64_t page_serial = little_endian(ogg, at + 14, 4);
        const std::size_t segments = static_cast<unsigned char>(ogg[at + 26]);
        if (ogg.size() - at - OGG_PAGE_HEADER_BYTES < segments) break;
        std::size_t body_bytes = 0;
        for (std::size_t i = 0; i < segments; ++i) {
            body_bytes += static_cast<unsigned char>(ogg[at + OGG_PAGE_HEADER_BYTES + i]);
        }
        const std::size_t body = at + OGG_PAGE_HEADER_BYTES + segments;
        if (ogg.size() - body < body_bytes) break;
        if (!serial) {
            // The identification header: "OpusHead", version, channels, then the pre-skip.
            const std::string_view head = ogg.substr(body, body_bytes);
            if (head.size() < 19 || head.substr(0, 8) != "OpusHead") return std::nullopt;
            serial = page_serial;
            pre_skip = little_endian(head, 10, 2);
        } else if (page_serial == *serial && granule != OGG_NO_GRANULE) {
            last_granule = granule;
        }
        at = body + body_bytes;
    }
    if (!serial) return std::nullopt;
    const std::uint64_t granule = last_granule.value_or(0);
    return granule > pre_skip ? static_cast<double>(granule - pre_skip) / OPUS_GRANULE_RATE : 0.0;
}

}  // namespace

std::optional<double> audio_seconds(std::string_view file) {
    if (file.starts_with("RIFF")) return wav_seconds(file);
    if (file.starts_with("OggS")) return ogg_opus_seconds(file);
    return std::nullopt;
}

}  // namespace qf::test
