#pragma once
// An input method for unit tests: one composition whose length a test sets; completions
// are recorded by window.

#include <cstddef>
#include <vector>

#include "base/guarded.hpp"
#include "platform/input_method.hpp"

namespace qf {

class FakeInputMethod final : public InputMethod {
public:
    std::size_t composition_length(WindowRef) override { return m_state.lock()->length; }
    void complete_composition(WindowRef window) override {
        auto s = m_state.lock();
        s->completed.push_back(window);
        s->length = 0;
    }

    void set_composition_length(std::size_t length) { m_state.lock()->length = length; }
    [[nodiscard]] std::vector<WindowRef> completed() { return m_state.lock()->completed; }

private:
    struct State {
        std::size_t length = 0;
        std::vector<WindowRef> completed;
    };
    Guarded<State> m_state;
};

}  // namespace qf
