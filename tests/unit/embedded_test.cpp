/*
 * Checks that embedded file names are listed in sorted order, that each listed name yields data,
 * and that other names yield none.
 */
#include "base/embedded.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qf {
namespace {

TEST(EmbeddedData, NamesAreSortedAndFound) {
    auto names = embedded_data_names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (auto name : names) EXPECT_TRUE(embedded_data(name).has_value()) << name;
    EXPECT_FALSE(embedded_data("README.md").has_value());
    EXPECT_FALSE(embedded_data("no/such/file").has_value());
}

}  // namespace
}  // namespace qf
