#pragma once
// The speaker: the default output device, its default configuration (rate, channels,
// sample format), and output streams that pull blocks from a callback on a thread of
// their own. Dropping a stream stops it and waits for its thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace qf {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

[[nodiscard]] std::string_view sample_format_name(SampleFormat format);
[[nodiscard]] std::size_t sample_format_bytes(SampleFormat format);

struct OutputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const OutputConfig&) const = default;
};

// One block to fill, interleaved, in the stream's sample format (the alternative's index
// follows SampleFormat's order).
using OutputBlock = std::variant<std::span<std::int8_t>, std::span<std::int16_t>, std::span<std::int32_t>,
                                 std::span<std::int64_t>, std::span<std::uint8_t>, std::span<std::uint16_t>,
                                 std::span<std::uint32_t>, std::span<std::uint64_t>, std::span<float>,
                                 std::span<double>>;

// Fills every sample of the block.
using OutputDataCallback = std::function<void(OutputBlock block)>;
using OutputErrorCallback = std::function<void(std::string_view error)>;

// A block of `samples` samples in `format` over `bytes` (which must be suitably aligned
// and hold samples × sample_format_bytes(format) bytes).
[[nodiscard]] OutputBlock output_block(SampleFormat format, void* bytes, std::size_t samples);

class OutputStream {
public:
    virtual ~OutputStream() = default;
    [[nodiscard]] virtual Status start() = 0;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    [[nodiscard]] virtual Result<OutputConfig> default_config() = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<OutputStream>> build_stream(const OutputConfig& config,
                                                                            OutputDataCallback on_data,
                                                                            OutputErrorCallback on_error) = 0;
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // None when the system has no output device.
    [[nodiscard]] virtual std::unique_ptr<OutputDevice> default_device() = 0;
};

}  // namespace qf
