#pragma once
// Answers from a script and records every box it is asked to show.

#include <cstdint>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "platform/message_box.hpp"

namespace qf {

struct ShownMessageBox {
    std::string caption;
    std::string text;
    std::uint32_t flags = 0;
};

class FakeMessageBox final : public MessageBoxService {
public:
    // The answer to every box; a failure text means the box could not be shown.
    void answer_with(Result<MessageBoxAnswer> answer) { m_answer.set(std::move(answer)); }
    [[nodiscard]] std::vector<ShownMessageBox> shown() { return m_shown.copy(); }

    Result<MessageBoxAnswer> show(std::string_view caption, std::string_view text, std::uint32_t flags) override {
        {
            auto shown = m_shown.lock();
            shown->push_back({std::string(caption), std::string(text), flags});
        }
        return m_answer.copy();
    }

private:
    Guarded<Result<MessageBoxAnswer>> m_answer{Result<MessageBoxAnswer>(MessageBoxAnswer::No)};
    Guarded<std::vector<ShownMessageBox>> m_shown;
};

}  // namespace qf
