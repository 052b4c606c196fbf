/*
 * Writes the question and its preset answer to the log, then returns that answer without waiting
 * for anyone; flags are ignored.
 */
#include "platform/linux/message_box.hpp"

#include <string>

namespace qf {

Result<MessageBoxAnswer> LogMessageBox::show(std::string_view caption, std::string_view text, std::uint32_t) {
    const char* answer = m_answer == MessageBoxAnswer::Yes ? "yes" : m_answer == MessageBoxAnswer::No ? "no" : "other";
    m_log("message box \"" + std::string(caption) + "\": " + std::string(text) + " (answered " + answer + ")");
    return m_answer;
}

}  // namespace qf
