#pragma once
// A modal message box with no owner window that waits for the user's answer.

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace qf {

// The system's style flags.
inline constexpr std::uint32_t MESSAGE_BOX_YES_NO = 0x00000004;
inline constexpr std::uint32_t MESSAGE_BOX_ICON_WARNING = 0x00000030;
inline constexpr std::uint32_t MESSAGE_BOX_SET_FOREGROUND = 0x00010000;
inline constexpr std::uint32_t MESSAGE_BOX_TOPMOST = 0x00040000;

enum class MessageBoxAnswer { Yes, No, Other };

class MessageBoxService {
public:
    virtual ~MessageBoxService() = default;
    // The button the user chose; fails with the system's text when no box could be shown.
    [[nodiscard]] virtual Result<MessageBoxAnswer> show(std::string_view caption, std::string_view text,
                                                        std::uint32_t flags) = 0;
};

}  // namespace qf
