#pragma once
// A microphone fed with WAV audio (as read_wav gives it): its default configuration is the
// audio's rate and channel count, and each started stream plays the audio in small blocks, in
// real time or faster, then goes quiet. Knobs make it have no device, fail at any step,
// deliver nothing, or report a stream error; counters tell what was opened.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_input.hpp"
#include "platform/fake/wav_file.hpp"

namespace qf {

class FileMicrophone final : public AudioInput {
public:
    // Silent until given a source: 48 kHz mono with nothing to play.
    FileMicrophone();
    ~FileMicrophone() override;
    FileMicrophone(const FileMicrophone&) = delete;
    FileMicrophone& operator=(const FileMicrophone&) = delete;

    std::unique_ptr<InputDevice> default_device() override;

    // What the device plays; its rate and channel count become the default configuration.
    void set_source(WavAudio audio);

    // Frames per delivered block; 0 (the default) means 10 ms of audio.
    void set_block_frames(std::size_t frames);
    // 1 plays in real time, 4 four times as fast, 0 as fast as possible.
    void set_speed(double speed);

    // Failure knobs: the step fails with this error (none: it succeeds).
    void set_no_device(bool none);
    void fail_config(std::optional<InputError> error);
    void fail_build(std::optional<InputError> error);
    void fail_start(std::optional<InputError> error);
    // Started streams deliver no block at all.
    void set_delivers_nothing(bool nothing);
    // Started streams report this through the error callback before their first block.
    void set_stream_error(std::optional<std::string> text);

    // What happened so far.
    [[nodiscard]] int streams_built() const;
    [[nodiscard]] int streams_started() const;
    [[nodiscard]] int streams_open() const;  // built and not yet dropped
    // Waits until `count` streams have played their whole source; false on timeout.
    [[nodiscard]] bool wait_until_played(int count, std::chrono::milliseconds timeout);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace qf
