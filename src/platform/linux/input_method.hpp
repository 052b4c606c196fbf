#pragma once
// The input method on this platform. There is no desktop connection here yet: no window has
// a composition.

#include "platform/input_method.hpp"

namespace qf {

class NoInputMethod final : public InputMethod {
public:
    std::size_t composition_length(WindowRef window) override;
    void complete_composition(WindowRef window) override;
};

}  // namespace qf
