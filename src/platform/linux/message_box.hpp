#pragma once
#include <functional>
#include <string_view>

#include "platform/message_box.hpp"

namespace qf {

// Linux has no such box here: the question goes to the given log and the stand-in gives the
// answer it was made with.
class LogMessageBox final : public MessageBoxService {
public:
    using Log = std::function<void(std::string_view)>;
    explicit LogMessageBox(Log log, MessageBoxAnswer answer = MessageBoxAnswer::No)
        : m_log(std::move(log)), m_answer(answer) {}
    Result<MessageBoxAnswer> show(std::string_view caption, std::string_view text, std::uint32_t flags) override;

private:
    Log m_log;
    MessageBoxAnswer m_answer;
};

}  // namespace qf
