/*
 * Reports an empty composition for every window and completes nothing.
 */
#include "platform/linux/input_method.hpp"

namespace qf {

std::size_t NoInputMethod::composition_length(WindowRef) { return 0; }

void NoInputMethod::complete_composition(WindowRef) {}

}  // namespace qf
