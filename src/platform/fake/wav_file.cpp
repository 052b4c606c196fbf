/*
 * Decodes a WAV image held in memory into float samples. The parser walks the chunks in file
 * order, keeps the fields of the format chunk, and returns as soon as it has decoded the first
 * data chunk, so whatever follows that is not looked at. The format chunk must therefore come
 * first. Reading from a path only loads the bytes and passes them to the same parser.
 */
#include "platform/fake/wav_file.hpp"

#include <cstring>

#include "base/files.hpp"

namespace qf {

namespace {

// Reads a little-endian number of up to four bytes: 34 12 gives 0x1234. It does no bounds check,
// so callers first make sure that the bytes exist. The cast through unsigned char keeps bytes
// above 0x7F from sign-extending over the higher ones.
std::uint32_t le(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_FLOAT = 3;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

}  // namespace

Result<WavAudio> parse_wav(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
        return fail("not a RIFF/WAVE file");
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    bool have_format = false;
    std::size_t at = 12;
    // A chunk header takes 8 bytes; fewer left over end the walk. This also keeps body within the
    // input, so the subtraction below cannot wrap.
    while (at + 8 <= bytes.size()) {
        const std::string_view id = bytes.substr(at, 4);
        std::size_t size = le(bytes, at + 4, 4);
        const std::size_t body = at + 8;
        // A writer that could not seek back leaves an oversized length; read what is there.
        if (size > bytes.size() - body) size = bytes.size() - body;
        if (id == "fmt ") {
            if (size < 16) return fail("short fmt chunk");
            format = static_cast<std::uint16_t>(le(bytes, body, 2));
            channels = static_cast<std::uint16_t>(le(bytes, body + 2, 2));
            rate = le(bytes, body + 4, 4);
            bits = static_cast<std::uint16_t>(le(bytes, body + 14, 2));
            if (format == FORMAT_EXTENSIBLE) {
                // The extensible layout keeps the real format tag in the two bytes at offset 24,
                // hence at least 26.
                if (size < 26) return fail("short extensible fmt chunk");
                format = static_cast<std::uint16_t>(le(bytes, body + 24, 2));
            }
            have_format = true;
        } else if (id == "data") {
            if (!have_format) return fail("data before fmt");
            if (channels == 0 || rate == 0) return fail("no channels or rate");
            const bool pcm = format == FORMAT_PCM && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            const bool flt = format == FORMAT_FLOAT && (bits == 32 || bits == 64);
            if (!pcm && !flt) {
                return fail("unsupported sample format " + std::to_string(format) + "/" + std::to_string(bits));
            }
            const std::size_t width = bits / 8;
            // Rounds down, so a cut-off last sample is dropped: 7 bytes at 16 bits give 3 samples.
            const std::size_t count = size / width;
            WavAudio audio{rate, channels, {}};
            audio.samples.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t p = body + i * width;
                float value = 0.0f;
                if (flt && bits == 32) {
                    std::uint32_t raw = le(bytes, p, 4);
                    std::memcpy(&value, &raw, 4);
                } else if (flt) {
                    std::uint64_t raw = le(bytes, p, 4) | (static_cast<std::uint64_t>(le(bytes, p + 4, 4)) << 32);
                    double d = 0.0;
                    std::memcpy(&d, &raw, 8);
                    value = static_cast<float>(d);
                } else if (bits == 8) {
                    // 8-bit PCM is unsigned with silence at 128: 0 becomes -1.0 and 255 about
                    // 0.992.
                    value = (static_cast<float>(le(bytes, p, 1)) - 128.0f) / 128.0f;
                } else {
                    // Sign-extend the little-endian integer from its top bit.
                    const std::uint32_t raw = le(bytes, p, width) << (32 - bits);
                    const auto signed_value = static_cast<std::int32_t>(raw);
                    value = static_cast<float>(static_cast<double>(signed_value) / 2147483648.0);
                }
                audio.samples.push_back(value);
            }
            return audio;
        }
        // Chunks are padded to an even length that the size field leaves out: a body of 5 bytes
        // moves on by 6.
        at = body + size + (size & 1);
    }
    return fail("no data chunk");
}

Result<WavAudio> read_wav(const std::filesystem::path& path) {
    return parse_wav(TRY(read_file(path)));
}

}  // namespace qf
