#pragma once
// How long an uploaded recording is, read from its framing only (nothing is decoded), so the
// double's trial mode can answer with what it received.

#include <optional>
#include <string_view>

namespace qf::test {

// Seconds of audio in a 16-bit PCM WAV file (the data chunk's bytes, cut at the end of the
// file, over rate × channels × 2) or an Ogg/Opus stream (the last granule position of its
// first logical stream, less the OpusHead's pre-skip, over 48000). None for anything else,
// or a file whose headers are missing or malformed.
[[nodiscard]] std::optional<double> audio_seconds(std::string_view file);

}  // namespace qf::test
