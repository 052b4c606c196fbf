#pragma once
// Asks the PulseAudio server about one source or sink: its name and sample format.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/audio_input.hpp"

namespace qf {

enum class PulseDirection { Source, Sink };

struct PulseDeviceInfo {
    std::string name;
    std::uint32_t sample_rate = 0;
    std::uint8_t channels = 0;
    int sample_format = -1;  // a pa_sample_format_t
    bool sink_monitor = false;  // a source that plays back what a sink plays
};

// The device called `name`, or the server's default one when `name` is empty. Fails when
// the server cannot be reached or does not answer in time; none when there is no such
// device. A sink's monitor is never taken as the default source: a server without a
// microphone falls back to one, and a round would then record what the speakers play.
// Never starts a server.
[[nodiscard]] Result<std::optional<PulseDeviceInfo>> pulse_find_device(PulseDirection direction,
                                                                       const std::string& name,
                                                                       const std::string& application_name,
                                                                       std::chrono::milliseconds timeout);

// pa_strerror's text.
[[nodiscard]] std::string pulse_error_text(int error);

// A server or stream error as the microphone reports it: a refusal of access is
// AccessDenied, everything else Unavailable; the detail is pa_strerror's text.
[[nodiscard]] InputError pulse_input_error(int error);

}  // namespace qf
