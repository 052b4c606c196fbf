#pragma once
// The microphone and the speaker over PulseAudio's simple API. Each stream has its own
// connection and its own thread, which a drop stops and joins. The simple API's reads and
// writes block without a time limit, so a thread that does not end within the stop grace
// (a source that stopped delivering) is left to end by itself; no callback runs after the
// drop either way.

#include <chrono>
#include <string>

#include "platform/audio_input.hpp"
#include "platform/audio_output.hpp"

namespace qf {

struct PulseAudioConfig {
    // The source (for input) or sink (for output) to use; empty: the server's default.
    std::string device;
    std::string application_name = "Quillfen";
    // The length of one block handed to or pulled from the stream's callback.
    std::chrono::milliseconds block = std::chrono::milliseconds(10);
    // How long the server may take to describe a device.
    std::chrono::milliseconds query_timeout = std::chrono::milliseconds(2000);
    // How long a drop waits for the stream's thread before leaving it to end by itself.
    std::chrono::milliseconds stop_grace = std::chrono::milliseconds(200);
};

class PulseAudioInput final : public AudioInput {
public:
    explicit PulseAudioInput(PulseAudioConfig config = {}) : m_config(std::move(config)) {}
    // None when the server cannot be reached or has no such source; with no source named,
    // also when the server's default is only a sink's monitor (no microphone).
    std::unique_ptr<InputDevice> default_device() override;

private:
    PulseAudioConfig m_config;
};

class PulseAudioOutput final : public AudioOutput {
public:
    explicit PulseAudioOutput(PulseAudioConfig config = {}) : m_config(std::move(config)) {}
    // None when the server cannot be reached or has no such sink.
    std::unique_ptr<OutputDevice> default_device() override;

private:
    PulseAudioConfig m_config;
};

}  // namespace qf
