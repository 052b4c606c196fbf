#pragma once
// Simulated keys on this platform. There is no desktop input connection here yet: every
// operation fails with a text that says so, and a paste that reaches it fails with it.

#include "platform/key_simulator.hpp"

namespace qf {

class UnavailableKeyboard final : public Keyboard {
public:
    Result<std::unique_ptr<KeySimulator>> simulator() override;
    Result<Modifiers> modifiers_down() override;
};

}  // namespace qf
