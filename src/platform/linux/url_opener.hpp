#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "base/guarded.hpp"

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

// Opens nothing and keeps every address, for the program's test mode: a test reads what
// the program would have opened, and no browser starts on the test machine.
class RecordingUrlOpener final : public UrlOpener {
public:
    Status open(std::string_view url) override {
        auto opened = m_opened.lock();
        opened->emplace_back(url);
        return {};
    }
    [[nodiscard]] std::vector<std::string> opened() { return m_opened.copy(); }

private:
    Guarded<std::vector<std::string>> m_opened;
};

}  // namespace qf
