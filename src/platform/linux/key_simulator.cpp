/*
 * Fails both keyboard operations with one shared text, so callers get an error in place of a
 * simulator.
 */
#include "platform/linux/key_simulator.hpp"

namespace qf {

namespace {
constexpr const char* UNAVAILABLE = "simulated keys are not available here";
}  // namespace

Result<std::unique_ptr<KeySimulator>> UnavailableKeyboard::simulator() { return fail(UNAVAILABLE); }

Result<Modifiers> UnavailableKeyboard::modifiers_down() { return fail(UNAVAILABLE); }

}  // namespace qf
