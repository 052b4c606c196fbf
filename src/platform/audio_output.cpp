/*
 * Turns a sample format known only at run time into its name, its size and a typed view of a raw
 * buffer. The three switches must agree: the size tells how many bytes a block needs, and the view
 * reads them as that same type. None has a default case, so a compiler can warn when a new format
 * is left out.
 */
#include "platform/audio_output.hpp"

namespace qf {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "i8";
        case SampleFormat::I16: return "i16";
        case SampleFormat::I32: return "i32";
        case SampleFormat::I64: return "i64";
        case SampleFormat::U8: return "u8";
        case SampleFormat::U16: return "u16";
        case SampleFormat::U32: return "u32";
        case SampleFormat::U64: return "u64";
        case SampleFormat::F32: return "f32";
        case SampleFormat::F64: return "f64";
    }
    return "unknown";
}

// Bytes for one sample of one channel: 480 stereo frames of I16 are 960 samples, so 1920 bytes.
std::size_t sample_format_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64: return 8;
    }
    return 0;
}

// Converts and copies nothing: the span's element type selects the variant's alternative, and the
// caller's buffer must outlive the view.
OutputBlock output_block(SampleFormat format, void* bytes, std::size_t samples) {
    switch (format) {
        case SampleFormat::I8: return std::span(static_cast<std::int8_t*>(bytes), samples);
        case SampleFormat::I16: return std::span(static_cast<std::int16_t*>(bytes), samples);
        case SampleFormat::I32: return std::span(static_cast<std::int32_t*>(bytes), samples);
        case SampleFormat::I64: return std::span(static_cast<std::int64_t*>(bytes), samples);
        case SampleFormat::U8: return std::span(static_cast<std::uint8_t*>(bytes), samples);
        case SampleFormat::U16: return std::span(static_cast<std::uint16_t*>(bytes), samples);
        case SampleFormat::U32: return std::span(static_cast<std::uint32_t*>(bytes), samples);
        case SampleFormat::U64: return std::span(static_cast<std::uint64_t*>(bytes), samples);
        case SampleFormat::F32: return std::span(static_cast<float*>(bytes), samples);
        case SampleFormat::F64: return std::span(static_cast<double*>(bytes), samples);
    }
    // A value outside the enum gives an empty block, so a callback has no samples to write.
    return std::span<float>();
}

}  // namespace qf
