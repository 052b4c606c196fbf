#pragma once
// What a fuzz target checks besides "no crash": an invariant that does not hold aborts, so
// libFuzzer keeps the input as a crash and the plain driver fails its test.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
