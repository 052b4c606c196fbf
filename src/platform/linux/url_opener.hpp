#pragma once
#include "platform/url_opener.hpp"

namespace qf {

// Runs xdg-open with the address as its one argument (never through a shell).
class XdgUrlOpener final : public UrlOpener {
public:
    Status open(std::string_view url) override;
};

}  // namespace qf
