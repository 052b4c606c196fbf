#pragma once
// The input method's composition (the text being typed through an IME, not yet handed to
// the window).

#include <cstddef>

#include "platform/foreground_window.hpp"

namespace qf {

class InputMethod {
public:
    virtual ~InputMethod() = default;

    // The length of the window's current composition; 0 when there is none or the window
    // has no input context.
    [[nodiscard]] virtual std::size_t composition_length(WindowRef window) = 0;
    // Completes the window's composition, as pressing Enter in the IME would.
    virtual void complete_composition(WindowRef window) = 0;
};

}  // namespace qf
