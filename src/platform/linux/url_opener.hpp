#pragma once
#include <chrono>

#include "platform/url_opener.hpp"

namespace qf {

struct UrlOpenerConfig {
    // How long open waits for xdg-open's verdict. xdg-open may run the handler itself and
    // stay until it ends, so the caller (often the main thread) never waits longer.
    std::chrono::milliseconds verdict_wait{300};
};

// Runs xdg-open with the address as its one argument (never through a shell).
class XdgUrlOpener final : public UrlOpener {
public:
    explicit XdgUrlOpener(UrlOpenerConfig config = {}) : m_config(config) {}
    Status open(std::string_view url) override;

private:
    UrlOpenerConfig m_config;
};

}  // namespace qf
