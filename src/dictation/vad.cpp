/*
 * Turns 16 kHz samples into milliseconds of speech: they are cut into overlapping rows, an ONNX
 * model gives the rows probabilities, and those at or above the threshold are counted. The
 * one-shot functions and SpeechCounter share speech_probabilities_of_rows; the former start from a
 * fresh state and pass the whole recording in one call, the latter carries state and probabilities
 * from call to call. The counter and count_speech_ms get their model from a VadModelCell, which
 * loads on first use and keeps the outcome, failure included.
 */
#include "dictation/vad.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "base/embedded.hpp"

namespace qf {

namespace {
constexpr std::string_view MODEL_PATH = "vad/model.onnx";
}  // namespace

std::string_view vad_model_bytes() { return embedded_data(MODEL_PATH).value_or(std::string_view{}); }

Result<onnx::Plan> load_vad_model_from(std::string_view bytes) {
    // The order is that of the inputs speech_probabilities_of_rows passes: rows, h, c. Only the
    // row count stays open, because the last block of a recording may be short.
    const std::array<onnx::InputFact, 3> facts = {
        onnx::InputFact{{onnx::Dim::named("rows"), onnx::Dim::fixed(static_cast<std::int64_t>(VAD_ROW_WIDTH))}},
        onnx::InputFact{{onnx::Dim::fixed(1), onnx::Dim::fixed(1), onnx::Dim::fixed(VAD_STATE_SIZE)}},
        onnx::InputFact{{onnx::Dim::fixed(1), onnx::Dim::fixed(1), onnx::Dim::fixed(VAD_STATE_SIZE)}},
    };
    return onnx::load_model(bytes, facts);
}

Result<onnx::Plan> load_vad_model() { return load_vad_model_from(vad_model_bytes()); }

namespace {

static_assert(VAD_BLOCK_ROWS == static_cast<std::size_t>(onnx::RunOptions{}.block_rows),
              "a block of the speech count is a block of the runner");

// Writes every value of `count` rows of `samples` from row `first` on to `out`
// (count * VAD_ROW_WIDTH values).
void fill_vad_rows(std::span<const float> samples, std::size_t first, std::size_t count, float* out) {
    for (std::size_t r = 0; r < count; ++r) {
        const std::size_t k = first + r;
        float* row = out + r * VAD_ROW_WIDTH;
        // k counts from the start of the recording, so `samples` must begin there even when a
        // later block is filled. Row 2 starts at 1024: it gets samples 960 to 1023 as context,
        // then 1024 to 1535.
        const std::size_t start = k * VAD_FRAME_SAMPLES;
        if (k == 0) std::fill_n(row, VAD_CONTEXT_SAMPLES, 0.0f);
        else std::copy_n(samples.data() + start - VAD_CONTEXT_SAMPLES, VAD_CONTEXT_SAMPLES, row);
        std::copy_n(samples.data() + start, VAD_FRAME_SAMPLES, row + VAD_CONTEXT_SAMPLES);
    }
}

}  // namespace

std::vector<float> build_vad_rows(std::span<const float> samples) {
    const std::size_t rows = samples.size() / VAD_FRAME_SAMPLES;
    std::vector<float> out(rows * VAD_ROW_WIDTH);
    fill_vad_rows(samples, 0, rows, out.data());
    return out;
}

std::uint32_t speech_ms_from_probabilities(std::span<const float> probabilities) {
    const auto count = static_cast<std::uint64_t>(std::count_if(
        probabilities.begin(), probabilities.end(), [](float p) { return p >= VAD_SPEECH_THRESHOLD; }));
    // Multiplied in 64 bits so that the limit below sees the true product: 3 rows give 96 ms, and
    // from 134217728 rows on the result stays at the 32-bit maximum.
    const std::uint64_t ms = count * VAD_MS_PER_ROW;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

Result<std::vector<float>> speech_probabilities_of_rows(const onnx::Plan& model, std::span<const float> samples,
                                                        std::size_t first_row, std::size_t row_count,
                                                        VadState& state, const onnx::RunOptions& options) {
    if (row_count == 0) return std::vector<float>{};  // nothing to look at; the model needs a row
    // Every value is written, so the 9 MB of a long recording are not zeroed first.
    const std::size_t count = row_count * VAD_ROW_WIDTH;
    const std::unique_ptr<float[]> input(new float[count]);
    fill_vad_rows(samples, first_row, row_count, input.get());
    const std::array<onnx::TensorView, 3> inputs = {
        onnx::TensorView{{static_cast<std::int64_t>(row_count), static_cast<std::int64_t>(VAD_ROW_WIDTH)},
                         std::span<const float>(input.get(), count)},
        onnx::TensorView{{1, 1, VAD_STATE_SIZE}, state.h},
        onnx::TensorView{{1, 1, VAD_STATE_SIZE}, state.c},
    };
    // The error returns here all come before the copies into `state`, so a failed run leaves it as
    // it was.
    auto outputs = TRY_PREFIXED("vad run: ", model.run(inputs, options));
    if (outputs.empty()) return fail("vad output: the model gave no output");
    auto values = TRY_PREFIXED("vad output: ", onnx::f32_values(outputs[0]));
    // The state after the rows: "hn" and "cn". A model without them keeps the state it had.
    if (outputs.size() >= 3) {
        auto h = onnx::f32_values(outputs[1]);
        auto c = onnx::f32_values(outputs[2]);
        // Both sizes are checked before either copy, so h and c move on together and keep the
        // length the next run's input shape needs.
        if (h && c && h->size() == state.h.size() && c->size() == state.c.size()) {
            std::copy(h->begin(), h->end(), state.h.begin());
            std::copy(c->begin(), c->end(), state.c.begin());
        }
    }
    return std::vector<float>(values.begin(), values.end());
}

Result<std::vector<float>> speech_probabilities(const onnx::Plan& model, std::span<const float> samples) {
    // A new zero state for each call keeps one recording from influencing the next. The division
    // drops the tail: 1300 samples make 2 rows and leave 276 unused.
    VadState state;
    return speech_probabilities_of_rows(model, samples, 0, samples.size() / VAD_FRAME_SAMPLES, state);
}

Result<std::uint32_t> count_speech_ms_with(const onnx::Plan& model, std::span<const float> samples) {
    return speech_ms_from_probabilities(TRY(speech_probabilities(model, samples)));
}

const Result<onnx::Plan>& VadModelCell::get() {
    // A loader that returns an error still completes the call_once, so later callers get the kept
    // error. m_model is not written again after that, which lets the returned reference be read
    // without a lock.
    std::call_once(m_once, [this] {
        auto model = m_loader();
        if (model) m_model = std::move(model);
        else m_model = fail("vad model: " + model.error());
    });
    return m_model;
}

VadModelCell& process_vad_cell() {
    // Constructing the cell only stores the loader; the model is loaded at the first get(). The
    // static's initialization is itself thread-safe.
    static VadModelCell cell(load_vad_model);
    return cell;
}

const Result<onnx::Plan>& vad_model() { return process_vad_cell().get(); }

Result<std::uint32_t> count_speech_ms(VadModelCell& cell, std::span<const float> samples) {
    const auto& model = cell.get();
    if (!model) return fail(model.error());
    return count_speech_ms_with(*model, samples);
}

Result<std::uint32_t> count_speech_ms(std::span<const float> samples) {
    return count_speech_ms(process_vad_cell(), samples);
}

bool SpeechCounter::run(std::span<const float> samples, std::size_t row_count) {
    // The first error is final: rows after a failed block would otherwise run from a state that
    // never saw that block.
    if (m_error) return false;
    const auto& model = (m_cell ? *m_cell : process_vad_cell()).get();
    if (!model) {
        m_error = model.error();
        return false;
    }
    // A block is one block of the runner: more threads would only cost their start.
    onnx::RunOptions one_thread;
    one_thread.threads = 1;
    auto probabilities = speech_probabilities_of_rows(*model, samples, rows_done(), row_count, m_state, one_thread);
    if (!probabilities) {
        m_error = probabilities.error();
        return false;
    }
    // rows_done() is the size of this vector, so the append is also what moves the next run's
    // first row forward.
    m_probabilities.insert(m_probabilities.end(), probabilities->begin(), probabilities->end());
    return true;
}

void SpeechCounter::advance(std::span<const float> samples) {
    const std::size_t rows = samples.size() / VAD_FRAME_SAMPLES;
    // 40000 samples hold 78 rows: blocks run at rows 0 and 32, and the 14 rows from 64 on wait for
    // more samples or for finish.
    while (rows >= rows_done() + VAD_BLOCK_ROWS) {
        if (!run(samples, VAD_BLOCK_ROWS)) return;
    }
}

Result<std::uint32_t> SpeechCounter::finish(std::span<const float> samples) {
    if (samples.size() < VAD_MIN_SAMPLES) return 0u;
    advance(samples);
    const std::size_t rows = samples.size() / VAD_FRAME_SAMPLES;
    // The result can be ignored because run keeps its failure in m_error, tested next. If advance
    // already failed, this call returns at once without touching the model.
    if (rows > rows_done()) (void)run(samples, rows - rows_done());
    if (m_error) return fail(*m_error);
    return speech_ms_from_probabilities(m_probabilities);
}

}  // namespace qf
