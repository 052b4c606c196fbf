#pragma once
// The microphone: the default input device, its default configuration, and input streams
// that hand interleaved 32-bit float samples to a callback on a thread of their own.
// Dropping a stream stops the device and waits for its thread, so no callback runs after
// the drop has returned.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qf {

// Why the microphone could not be had, as far as the program acts on it: only a refusal
// for lack of permission is told apart, since the user can grant it.
enum class InputFailure {
    AccessDenied,  // the system (or the user, through it) refused the program the microphone
    Unavailable,   // anything else: the device is gone or busy, or does not take the format
};

struct InputError {
    InputFailure kind = InputFailure::Unavailable;
    std::string detail;  // the system's own description, for the log

    bool operator==(const InputError&) const = default;
};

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
    // Starts delivering blocks.
    [[nodiscard]] virtual Result<void, InputError> start() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    [[nodiscard]] virtual Result<InputConfig, InputError> default_config() = 0;
    // Opens the device for a stream in `config`; nothing is delivered before start().
    [[nodiscard]] virtual Result<std::unique_ptr<InputStream>, InputError> build_stream(
        const InputConfig& config, InputDataCallback on_data, StreamErrorCallback on_error) = 0;
};

class AudioInput {
public:
    virtual ~AudioInput() = default;
    // None when the system has no input device.
    [[nodiscard]] virtual std::unique_ptr<InputDevice> default_device() = 0;
};

}  // namespace qf
