/*
 * Converts float samples to 16-bit mono PCM WAV bytes and takes such bytes apart again. encode_wav
 * builds header and samples in a single string; for reading, wav_data_chunk walks the chunks to
 * find the data, and its view goes to wav_channel0_samples, which reads two bytes per value.
 * Numbers are put together byte by byte, low byte first, so the result does not depend on the
 * machine's byte order.
 */
#include "dictation/wav.hpp"

#include <algorithm>
#include <exception>

namespace qf {

namespace {

void put_u16(char* at, std::uint16_t v) {
    at[0] = static_cast<char>(v & 0xFF);
    at[1] = static_cast<char>(v >> 8);
}

void put_u32(char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    // Goes from the highest byte down, so 24 00 00 00 in hex reads as 36. Without the unsigned
    // cast, a byte of 0x80 or more could be sign-extended over the bits above it.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// The RIFF chunk size (36 + data size) must fit in 32 bits, and the data size is even.
constexpr std::uint64_t WAV_MAX_DATA_BYTES = (0xFFFFFFFFull - 36) & ~1ull;

}  // namespace

std::vector<std::int16_t> f32_to_i16(std::span<const float> samples) {
    std::vector<std::int16_t> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = f32_to_i16_sample(samples[i]);
    return out;
}

Result<std::string> encode_wav(std::span<const float> samples) {
    const std::uint64_t data_bytes = std::uint64_t{2} * samples.size();
    // Checked before the header is written, so the narrowing to 32 bits there loses nothing.
    if (data_bytes > WAV_MAX_DATA_BYTES) return fail("wav write: too many samples for a WAV file");
    std::string out;
    try {
        // The buffer's new bytes are not zeroed beforehand, so header and samples together must
        // fill all `size` of them.
        out.resize_and_overwrite(WAV_HEADER_BYTES + data_bytes, [&](char* buffer, std::size_t size) {
            const auto data_size = static_cast<std::uint32_t>(data_bytes);
            std::copy_n("RIFF", 4, buffer);
            // Counts what follows this field: 4 bytes of WAVE, 24 of the format chunk, 8 of the
            // data chunk's header, then the data. 16000 samples give 32036.
            put_u32(buffer + 4, 36 + data_size);
            std::copy_n("WAVEfmt ", 8, buffer + 8);
            put_u32(buffer + 16, 16);
            put_u16(buffer + 20, 1);  // integer PCM
            put_u16(buffer + 22, 1);  // mono
            put_u32(buffer + 24, WAV_SAMPLE_RATE);
            put_u32(buffer + 28, WAV_SAMPLE_RATE * 2);
            put_u16(buffer + 32, 2);
            put_u16(buffer + 34, 16);
            std::copy_n("data", 4, buffer + 36);
            put_u32(buffer + 40, data_size);
            char* at = buffer + WAV_HEADER_BYTES;
            for (const float x : samples) {
                put_u16(at, static_cast<std::uint16_t>(f32_to_i16_sample(x)));
                at += 2;
            }
            return size;
        });
    } catch (const std::exception& e) {
        return fail(std::string("wav writer: ") + e.what());
    }
    return out;
}

Result<std::string_view> wav_data_chunk(std::string_view wav) {
    if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return fail("not a WAV");
    std::size_t at = 12;
    // `at` never exceeds the size, so the subtraction cannot wrap. Fewer than 8 bytes left cannot
    // hold a chunk's id and size.
    while (wav.size() - at >= 8) {
        const std::string_view id = wav.substr(at, 4);
        const std::uint32_t size = get_u32(wav, at + 4);
        const std::size_t body = at + 8;
        const std::size_t left = wav.size() - body;
        // A file cut short still yields what it has: a stated size of 1000 with 600 bytes left
        // gives 600.
        if (id == "data") return wav.substr(body, std::min<std::size_t>(size, left));
        // The size is compared with what is left instead of being added to the cursor, so no
        // size can move the cursor past the end or wrap it back to an earlier chunk.
        const std::uint64_t skip = std::uint64_t{size} + (size & 1u);  // odd chunks carry a pad byte
        if (skip > left) break;
        at = body + static_cast<std::size_t>(skip);
    }
    return fail("WAV has no data chunk");
}

std::vector<std::int16_t> wav_channel0_samples(std::string_view data) {
    // An odd last byte is dropped: 5 bytes make 2 samples.
    std::vector<std::int16_t> out(data.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto lo = static_cast<unsigned char>(data[2 * i]);
        const auto hi = static_cast<unsigned char>(data[2 * i + 1]);
        // Joined as unsigned and only then made signed, so FF FF becomes -1 and 34 12 becomes
        // 4660.
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return out;
}

}  // namespace qf
