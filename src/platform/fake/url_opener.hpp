#pragma once
// Records every address it is asked to open; can be told to fail, and can hand each
// address to a test that plays the browser.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "platform/url_opener.hpp"

namespace qf {

class FakeUrlOpener final : public UrlOpener {
public:
    Status open(std::string_view url) override {
        std::function<void(const std::string&)> on_open;
        {
            auto s = m_state.lock();
            s->opened.emplace_back(url);
            if (s->failure) return fail(*s->failure);
            on_open = s->on_open;
        }
        if (on_open) on_open(std::string(url));  // outside the lock: it may open again
        return {};
    }
    void fail_with(std::optional<std::string> text) {
        auto state = m_state.lock();
        state->failure = std::move(text);
    }
    // Called on the opening thread with every address opened successfully; it must return
    // promptly (a browser that follows the address does so on a thread of its own).
    void set_on_open(std::function<void(const std::string&)> on_open) {
        auto state = m_state.lock();
        state->on_open = std::move(on_open);
    }
    [[nodiscard]] std::vector<std::string> opened() { auto state = m_state.lock(); return state->opened; }

private:
    struct State {
        std::vector<std::string> opened;
        std::optional<std::string> failure;
        std::function<void(const std::string&)> on_open;
    };
    Guarded<State> m_state;
};

}  // namespace qf
