#pragma once
// The microphone: the default input device, its default configuration, and input streams
// that hand interleaved 32-bit float samples to a callback on a thread of their own.
// Dropping a stream stops the device and waits for its thread, so no callback runs after
// the drop has returned.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace qf {

// The code a build failure carries in its text when the system refused the microphone
// for lack of permission; the core tells access denial from other failures by it.
inline constexpr std::string_view ACCESS_DENIED_CODE = "0x80070005";

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    bool operator==(const InputConfig&) const = default;
};

// One block of interleaved samples (frame after frame, one sample per channel).
using InputDataCallback = std::function<void(std::span<const float> samples)>;
// An error the running stream reports; the stream may go on or end.
using StreamErrorCallback = std::function<void(std::string_view error)>;

class InputStream {
public:
    virtual ~InputStream() = default;
    // Starts delivering blocks; fails with the system's text.
    [[nodiscard]] virtual Status start() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    [[nodiscard]] virtual Result<InputConfig> default_config() = 0;
    // Opens the device for a stream in `config`; nothing is delivered before start().
    [[nodiscard]] virtual Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config,
                                                                           InputDataCallback on_data,
                                                                           StreamErrorCallback on_error) = 0;
};

class AudioInput {
public:
    virtual ~AudioInput() = default;
    // None when the system has no input device.
    [[nodiscard]] virtual std::unique_ptr<InputDevice> default_device() = 0;
};

}  // namespace qf
