#pragma once
// Voice-activity detection: how much of a recording is speech, from the embedded model
// (data/vad/model.onnx). The model is loaded once per process, at the first count; a load
// error is kept and returned by every later count, never retried.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "onnx/plan.hpp"

namespace qf {

inline constexpr std::size_t VAD_FRAME_SAMPLES = 512;    // 32 ms at 16 kHz
inline constexpr std::size_t VAD_CONTEXT_SAMPLES = 64;   // samples before a row, repeated in it
inline constexpr std::size_t VAD_ROW_WIDTH = VAD_CONTEXT_SAMPLES + VAD_FRAME_SAMPLES;
inline constexpr std::int64_t VAD_STATE_SIZE = 128;
inline constexpr float VAD_SPEECH_THRESHOLD = 0.35f;
inline constexpr std::uint32_t VAD_MS_PER_ROW = 32;
// The shortest recording the finishing task counts.
inline constexpr std::size_t VAD_MIN_SAMPLES = 512;

// The embedded model file.
[[nodiscard]] std::string_view vad_model_bytes();

// Parses a model of the voice-activity interface from `bytes` with the input facts fixed:
// "input" f32 [rows, 576], "h" and "c" f32 [1, 1, 128]. Fails with the runner's text.
[[nodiscard]] Result<onnx::Plan> load_vad_model_from(std::string_view bytes);

// load_vad_model_from(vad_model_bytes()).
[[nodiscard]] Result<onnx::Plan> load_vad_model();

// The input rows: one per whole 512 samples, each the 64 samples before it (zeros for the
// first row) and then its own 512. Samples after the last whole row are left out.
[[nodiscard]] std::vector<float> build_vad_rows(std::span<const float> samples);

// 32 ms for every probability at or above the threshold (a NaN is not speech); saturates.
[[nodiscard]] std::uint32_t speech_ms_from_probabilities(std::span<const float> probabilities);

// The model's speech probability of every row of `samples` (one run, from zero states).
// Errors: "vad run: ..." and "vad output: ...".
[[nodiscard]] Result<std::vector<float>> speech_probabilities(const onnx::Plan& model, std::span<const float> samples);

// speech_ms_from_probabilities(speech_probabilities(model, samples)).
[[nodiscard]] Result<std::uint32_t> count_speech_ms_with(const onnx::Plan& model, std::span<const float> samples);

// A recording's rows go through the model in blocks of this many. The runner itself works
// in blocks of this size from the first row on, so a run over one block gives its rows
// exactly what a run over the whole recording gives them.
inline constexpr std::size_t VAD_BLOCK_ROWS = 32;

// The model's recurrent state between runs over consecutive rows of one recording.
struct VadState {
    std::vector<float> h = std::vector<float>(static_cast<std::size_t>(VAD_STATE_SIZE), 0.0f);
    std::vector<float> c = std::vector<float>(static_cast<std::size_t>(VAD_STATE_SIZE), 0.0f);
};

// The probabilities of `row_count` rows of `samples` (the recording from its first sample)
// from row `first_row` on, run from `state`, which becomes the state after them. The rows
// must lie inside `samples`. Errors as speech_probabilities; the state is then unchanged
// (and so it is with a model that gives no state).
[[nodiscard]] Result<std::vector<float>> speech_probabilities_of_rows(const onnx::Plan& model,
                                                                      std::span<const float> samples,
                                                                      std::size_t first_row, std::size_t row_count,
                                                                      VadState& state,
                                                                      const onnx::RunOptions& options = {});

// The model, loaded by its first caller (concurrent first callers wait for that one load).
// A load error is kept as "vad model: " + the runner's text. The process has one cell
// (vad_model below); tests make their own.
class VadModelCell {
public:
    using Loader = std::function<Result<onnx::Plan>()>;
    explicit VadModelCell(Loader loader) : m_loader(std::move(loader)) {}

    [[nodiscard]] const Result<onnx::Plan>& get();

private:
    Loader m_loader;
    std::once_flag m_once;
    Result<onnx::Plan> m_model = fail("vad model: not loaded");
};

// The process's model: loaded from the embedded bytes at the first call.
[[nodiscard]] const Result<onnx::Plan>& vad_model();
// The cell that holds it.
[[nodiscard]] VadModelCell& process_vad_cell();

// Milliseconds of speech in 16 kHz mono samples (the caller passes at least 512): the
// process's model, or its kept load error.
[[nodiscard]] Result<std::uint32_t> count_speech_ms(std::span<const float> samples);

// The same with a cell of the caller's.
[[nodiscard]] Result<std::uint32_t> count_speech_ms(VadModelCell& cell, std::span<const float> samples);

// The speech count of a recording that grows while it is made: whole blocks of rows go
// through the model as soon as the recording holds them, in order, the state carried from
// one block to the next; the finish runs the rest. Every row meets exactly the computation
// of one run over the whole recording, so the count and the probabilities are bit for bit
// those of count_speech_ms over the whole of it. Not shared between threads.
class SpeechCounter {
public:
    // The model comes from `cell` at the first block (the process's cell when none).
    explicit SpeechCounter(VadModelCell* cell = nullptr) : m_cell(cell) {}

    // Runs the whole blocks of rows that `samples` (the recording so far, from its first
    // sample) holds beyond those already run. After an error nothing more runs.
    void advance(std::span<const float> samples);

    // The count over the whole recording `samples` (which begins with what advance saw):
    // the rows left, the last block as short as they make it. With fewer than
    // VAD_MIN_SAMPLES samples the model is not used and the count is 0. The model's load
    // or run error, when one came.
    [[nodiscard]] Result<std::uint32_t> finish(std::span<const float> samples);

    [[nodiscard]] std::size_t rows_done() const { return m_probabilities.size(); }
    [[nodiscard]] const std::vector<float>& probabilities() const { return m_probabilities; }

private:
    // Runs `row_count` rows from the next one; false after an error.
    bool run(std::span<const float> samples, std::size_t row_count);

    VadModelCell* m_cell;
    VadState m_state;
    std::vector<float> m_probabilities;
    std::optional<std::string> m_error;
};

}  // namespace qf
