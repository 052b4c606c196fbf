#pragma once
#include "platform/message_box.hpp"

namespace qf {

// Linux has no such box here: the question goes to the log and the stand-in gives the
// answer it was made with.
class LogMessageBox final : public MessageBoxService {
public:
    explicit LogMessageBox(MessageBoxAnswer answer = MessageBoxAnswer::No) : m_answer(answer) {}
    Result<MessageBoxAnswer> show(std::string_view caption, std::string_view text, std::uint32_t flags) override;

private:
    MessageBoxAnswer m_answer;
};

}  // namespace qf
