#pragma once
// Opens a URL or a system settings page with the user's default handler.

#include <string_view>

#include "base/result.hpp"

namespace qf {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Hands the address to the system; fails with the system's text.
    [[nodiscard]] virtual Status open(std::string_view url) = 0;
};

}  // namespace qf
