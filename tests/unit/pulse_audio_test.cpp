/*
 * Checks how PulseAudio failures reach the dictation code: an error number becomes a kind of
 * microphone error, and an unreachable server becomes a missing device.
 */
#include "platform/linux/pulse_audio.hpp"

#include <gtest/gtest.h>
#include <pulse/def.h>

#include "dictation/audio.hpp"
#include "platform/linux/pulse_introspect.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

TEST(PulseErrorText, AnAccessRefusalIsRecognisedAsAccessDenied) {
    EXPECT_EQ(classify_mic_error("build input stream: ", pulse_input_error(PA_ERR_ACCESS)).kind,
              MicError::Kind::AccessDenied);
    EXPECT_EQ(classify_mic_error("build input stream: ", pulse_input_error(PA_ERR_NOENTITY)).kind,
              MicError::Kind::Unavailable);
    // The detail is the server's own text, with nothing added for the core to look for.
    EXPECT_EQ(pulse_input_error(PA_ERR_ACCESS).detail, pulse_error_text(PA_ERR_ACCESS));
}

TEST(PulseAudio, WithoutAServerThereIsNoDeviceAndNoneIsStarted) {
    test::TempDir dir;
    // The path lies in a fresh temporary folder, so no socket exists there. It must be set before
    // the input and output are created, or a server running on the machine could answer.
    test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "no-such-socket").string());
    PulseAudioInput input;
    PulseAudioOutput output;
    EXPECT_EQ(input.default_device(), nullptr);
    EXPECT_EQ(output.default_device(), nullptr);
    // With no default device, open_capture reports the fixed text for a missing microphone instead
    // of a connection error.
    auto capture = open_capture(input, 5);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().display(), NO_INPUT_DEVICE_TEXT);
}

}  // namespace
}  // namespace qf
