#pragma once
// A speaker that keeps what it plays: each started stream pulls blocks in the configured
// sample format (any of the ten), in real time or faster, and records every byte along
// with when it started and stopped. Knobs make it have no device or fail at any step.

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_output.hpp"
#include "base/clock.hpp"

namespace qf {

class RecordingSpeaker final : public AudioOutput {
public:
    struct Played {
        OutputConfig config;
        std::optional<MonotonicInstant> started_at;
        std::optional<MonotonicInstant> dropped_at;
        std::vector<unsigned char> bytes;  // every block pulled, in order

        // The recorded samples read back in their format's type.
        template <class T>
        [[nodiscard]] std::vector<T> samples() const {
            std::vector<T> out(bytes.size() / sizeof(T));
            if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
            return out;
        }
    };

    // 48 kHz stereo 32-bit float.
    RecordingSpeaker();
    ~RecordingSpeaker() override;
    RecordingSpeaker(const RecordingSpeaker&) = delete;
    RecordingSpeaker& operator=(const RecordingSpeaker&) = delete;

    std::unique_ptr<OutputDevice> default_device() override;

    void set_config(OutputConfig config);
    // Frames per pulled block; 0 (the default) means 10 ms of audio.
    void set_block_frames(std::size_t frames);
    // 1 plays in real time, 10 ten times as fast. (Never 0: a stream would pull without end.)
    void set_speed(double speed);

    void set_no_device(bool none);
    void fail_config(std::optional<std::string> text);
    void fail_build(std::optional<std::string> text);
    void fail_start(std::optional<std::string> text);

    // Every stream built so far, in order.
    [[nodiscard]] std::vector<Played> streams() const;
    [[nodiscard]] int streams_open() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace qf
