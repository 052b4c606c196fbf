#include "platform/linux/allocator.hpp"

#include <malloc.h>

#include <cstdlib>

namespace qf {

namespace {

// Two: a single arena kept no less, and with two the main loop's thread seldom waits on a
// worker's allocation.
constexpr int ARENA_LIMIT = 2;

}  // namespace

void limit_allocator_arenas() {
    if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES")) return;
    (void)mallopt(M_ARENA_MAX, ARENA_LIMIT);
}

void return_free_memory() { (void)malloc_trim(0); }

}  // namespace qf
