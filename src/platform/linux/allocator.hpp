#pragma once
// The C library's allocator, tuned for a program that idles for hours between short bursts
// of work on a dozen threads.

namespace qf {

// Caps the allocator's arenas at a few: by default each thread that allocates may get an
// arena of its own, and every arena keeps the free memory it once held. Call it first in the
// process, before any thread starts; a cap the user sets through the environment
// (MALLOC_ARENA_MAX, GLIBC_TUNABLES) is left as it is.
void limit_allocator_arenas();

// Gives the free memory of every arena back to the system: for the moment a burst of work
// is over.
void return_free_memory();

}  // namespace qf
