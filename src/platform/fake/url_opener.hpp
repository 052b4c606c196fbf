#pragma once
// Records every address it is asked to open; can be told to fail.

#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "platform/url_opener.hpp"

namespace qf {

class FakeUrlOpener final : public UrlOpener {
public:
    Status open(std::string_view url) override {
        auto s = m_state.lock();
        s->opened.emplace_back(url);
        if (s->failure) return fail(*s->failure);
        return {};
    }
    void fail_with(std::optional<std::string> text) { m_state.lock()->failure = std::move(text); }
    [[nodiscard]] std::vector<std::string> opened() { return m_state.lock()->opened; }

private:
    struct State {
        std::vector<std::string> opened;
        std::optional<std::string> failure;
    };
    Guarded<State> m_state;
};

}  // namespace qf
