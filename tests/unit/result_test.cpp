/*
 * Small functions use TRY and TRY_PREFIXED as an operand, as a bare statement and as an
 * initializer, and one test runs them with success and with failure. On failure the macro leaves
 * the enclosing function with the error, so the arithmetic or dereference behind it is not
 * reached.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qf {
namespace {

Result<int> parse(bool ok) { return ok ? Result<int>(7) : fail("bad number"); }
Status check(bool ok) { return ok ? Status{} : fail("bad state"); }

Result<int> doubled(bool ok) { return TRY(parse(ok)) * 2; }
Status checked_twice(bool first, bool second) {
    TRY(check(first));
    TRY(check(second));
    return {};
}
// The prefix touches the error alone: a failed parse becomes "reading: bad number", a good one
// gives 7 + 1 = 8.
Result<int> prefixed(bool ok) { return TRY_PREFIXED("reading: ", parse(ok)) + 1; }
Result<std::unique_ptr<int>> make(bool ok) {
    if (!ok) return fail("no memory");
    return std::make_unique<int>(3);
}
Result<int> moved_out(bool ok) {
    std::unique_ptr<int> p = TRY(make(ok));
    return *p;
}

TEST(Try, GivesTheValueOrForwardsTheError) {
    EXPECT_EQ(doubled(true), 14);
    EXPECT_EQ(doubled(false).error(), "bad number");
    EXPECT_TRUE(checked_twice(true, true));
    EXPECT_EQ(checked_twice(true, false).error(), "bad state");
    EXPECT_EQ(checked_twice(false, true).error(), "bad state");
    EXPECT_EQ(prefixed(true), 8);
    EXPECT_EQ(prefixed(false).error(), "reading: bad number");
    EXPECT_EQ(moved_out(true), 3);  // a move-only value leaves the result
    EXPECT_EQ(moved_out(false).error(), "no memory");
}

}  // namespace
}  // namespace qf
