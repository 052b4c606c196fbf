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
    std::size_t composition_length(WindowRef) override { auto state = m_state.lock(); return state->length; }
    void complete_composition(WindowRef window) override {
        auto s = m_state.lock();
        s->completed.push_back(window);
        s->length = 0;
    }

    void set_composition_length(std::size_t length) { auto state = m_state.lock(); state->length = length; }
    [[nodiscard]] std::vector<WindowRef> completed() { auto state = m_state.lock(); return state->completed; }

private:
    struct State {
        std::size_t length = 0;
        std::vector<WindowRef> completed;
    };
    Guarded<State> m_state;
};

}  // namespace qf
