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
    const std::array<onnx::InputFact, 3> facts = {
        onnx::InputFact{{onnx::Dim::named("rows"), onnx::Dim::fixed(static_cast<std::int64_t>(VAD_ROW_WIDTH))}},
        onnx::InputFact{{onnx::Dim::fixed(1), onnx::Dim::fixed(1), onnx::Dim::fixed(VAD_STATE_SIZE)}},
        onnx::InputFact{{onnx::Dim::fixed(1), onnx::Dim::fixed(1), onnx::Dim::fixed(VAD_STATE_SIZE)}},
    };
    return onnx::load_model(bytes, facts);
}

Result<onnx::Plan> load_vad_model() { return load_vad_model_from(vad_model_bytes()); }

namespace {

// Writes every value of the rows of `samples` to `out` (rows * VAD_ROW_WIDTH values).
void fill_vad_rows(std::span<const float> samples, float* out) {
    const std::size_t rows = samples.size() / VAD_FRAME_SAMPLES;
    for (std::size_t k = 0; k < rows; ++k) {
        float* row = out + k * VAD_ROW_WIDTH;
        const std::size_t start = k * VAD_FRAME_SAMPLES;
        if (k == 0) std::fill_n(row, VAD_CONTEXT_SAMPLES, 0.0f);
        else std::copy_n(samples.data() + start - VAD_CONTEXT_SAMPLES, VAD_CONTEXT_SAMPLES, row);
        std::copy_n(samples.data() + start, VAD_FRAME_SAMPLES, row + VAD_CONTEXT_SAMPLES);
    }
}

}  // namespace

std::vector<float> build_vad_rows(std::span<const float> samples) {
    std::vector<float> out((samples.size() / VAD_FRAME_SAMPLES) * VAD_ROW_WIDTH);
    fill_vad_rows(samples, out.data());
    return out;
}

std::uint32_t speech_ms_from_probabilities(std::span<const float> probabilities) {
    const auto count = static_cast<std::uint64_t>(std::count_if(
        probabilities.begin(), probabilities.end(), [](float p) { return p >= VAD_SPEECH_THRESHOLD; }));
    const std::uint64_t ms = count * VAD_MS_PER_ROW;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

Result<std::vector<float>> speech_probabilities(const onnx::Plan& model, std::span<const float> samples) {
    const auto rows = static_cast<std::int64_t>(samples.size() / VAD_FRAME_SAMPLES);
    if (rows == 0) return std::vector<float>{};  // nothing to look at; the model needs a row
    // Every value is written, so the 9 MB of a long recording are not zeroed first.
    const std::size_t count = static_cast<std::size_t>(rows) * VAD_ROW_WIDTH;
    const std::unique_ptr<float[]> input(new float[count]);
    fill_vad_rows(samples, input.get());
    const std::vector<float> zeros(static_cast<std::size_t>(VAD_STATE_SIZE), 0.0f);
    const std::array<onnx::TensorView, 3> inputs = {
        onnx::TensorView{{rows, static_cast<std::int64_t>(VAD_ROW_WIDTH)}, std::span<const float>(input.get(), count)},
        onnx::TensorView{{1, 1, VAD_STATE_SIZE}, zeros},
        onnx::TensorView{{1, 1, VAD_STATE_SIZE}, zeros},
    };
    auto outputs = TRY_PREFIXED("vad run: ", model.run(inputs));
    if (outputs.empty()) return fail("vad output: the model gave no output");
    auto values = TRY_PREFIXED("vad output: ", onnx::f32_values(outputs[0]));
    return std::vector<float>(values.begin(), values.end());
}

Result<std::uint32_t> count_speech_ms_with(const onnx::Plan& model, std::span<const float> samples) {
    return speech_ms_from_probabilities(TRY(speech_probabilities(model, samples)));
}

const Result<onnx::Plan>& VadModelCell::get() {
    std::call_once(m_once, [this] {
        auto model = m_loader();
        if (model) m_model = std::move(model);
        else m_model = fail("vad model: " + model.error());
    });
    return m_model;
}

namespace {

VadModelCell& process_vad_cell() {
    static VadModelCell cell(load_vad_model);
    return cell;
}

}  // namespace

const Result<onnx::Plan>& vad_model() { return process_vad_cell().get(); }

Result<std::uint32_t> count_speech_ms(VadModelCell& cell, std::span<const float> samples) {
    const auto& model = cell.get();
    if (!model) return fail(model.error());
    return count_speech_ms_with(*model, samples);
}

Result<std::uint32_t> count_speech_ms(std::span<const float> samples) {
    return count_speech_ms(process_vad_cell(), samples);
}

}  // namespace qf
