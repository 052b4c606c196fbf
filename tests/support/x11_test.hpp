#pragma once
// Helpers of the tests that talk to the X display scripts/with-test-services provides.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/result.hpp"

namespace qf::test {

// The display the tests run on: $DISPLAY, or empty (Xlib then reports it cannot open it).
inline std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

// A Status as a test assertion, naming the error when it failed.
inline ::testing::AssertionResult ok(const Status& status) {
    if (status) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << status.error();
}

}  // namespace qf::test
