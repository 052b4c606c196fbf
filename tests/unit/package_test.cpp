/*
 * Runs the package identity query, the local folder lookup and the caching cells against
 * FakePackageApi, which is loaded with result codes and texts beforehand and counts the calls it
 * receives. Two tables check the query functions case by case, and a third test checks that
 * PackageCells keeps its first answers. The last test calls the functions that take no api, so it
 * holds only while the test program itself runs without a package identity.
 */
#include "state/package.hpp"

#include <gtest/gtest.h>

#include "platform/fake/package.hpp"

namespace qf {
namespace {

TEST(PackageIdentity, QueryProtocolTable) {
    struct Case {
        const char* name;
        std::uint32_t size_result;
        std::uint32_t fill_result;
        std::u16string full_name;
        PackageIdentity expected;
    };
    // A high surrogate with no low one after it, written as a unit list. The conversion has to put
    // U+FFFD (EF BF BD) in its place and keep the P and the k around it.
    const std::u16string lone_high{u'P', char16_t(0xD800), u'k'};
    // The size query runs first, and an insufficient buffer is the answer that leads on to the
    // fill query. So 87 comes from the first call and 31 from the second, and a failed fill drops
    // the name "x".
    const Case cases[] = {
        {"no package", PACKAGE_QUERY_NO_PACKAGE, 0, u"", NotPackaged{}},
        {"packaged", PACKAGE_QUERY_INSUFFICIENT_BUFFER, 0, u"Quillfen_1.0.4.0_x64__abc", Packaged{"Quillfen_1.0.4.0_x64__abc"}},
        {"first query fails", 87, 0, u"", PackageUnreadable{87}},
        {"second query fails", PACKAGE_QUERY_INSUFFICIENT_BUFFER, 31, u"x", PackageUnreadable{31}},
        {"unpaired surrogate", PACKAGE_QUERY_INSUFFICIENT_BUFFER, 0, lone_high, Packaged{"P\xEF\xBF\xBDk"}},
    };
    for (const auto& c : cases) {
        FakePackageApi api;
        api.size_query_result = c.size_result;
        api.fill_query_result = c.fill_result;
        api.full_name = c.full_name;
        EXPECT_EQ(query_package_identity(api), c.expected) << c.name;
    }
}

TEST(PackageIdentity, BufferWithoutNulTakesEveryUnit) {
    FakePackageApi api;
    api.size_query_result = PACKAGE_QUERY_INSUFFICIENT_BUFFER;
    api.full_name = u"abc";
    // Three units are reported for three letters, so the last unit is text. Code that cut one unit
    // without looking for a NUL would return "ab".
    api.reported_length = 3;  // no room for the terminator
    EXPECT_EQ(query_package_identity(api), PackageIdentity(Packaged{"abc"}));
}

TEST(PackageLocalFolder, LookupTable) {
    struct Case {
        const char* name;
        PackageIdentity identity;
        // Results handed out one per activation, in order. Once the list is used up the activation
        // succeeds, which is why the plain packaged case leaves it empty.
        std::deque<std::int32_t> activations;
        // No value stands for a null folder and differs from an empty path, though both must end
        // as nullopt.
        std::optional<std::u16string> folder;
        std::optional<std::string> expected;
        int expected_activations;
        int expected_mta;
    };
    // With one ACTIVATION_NOT_INITIALIZED the first activation fails, the MTA count goes up by one
    // and the second activation succeeds, giving 2 and 1. A second such failure ends the lookup
    // instead of looping, and -5 gets no retry at all.
    const Case cases[] = {
        {"not packaged: no runtime call", NotPackaged{}, {}, u"C:\\x", std::nullopt, 0, 0},
        {"unreadable: no runtime call", PackageUnreadable{5}, {}, u"C:\\x", std::nullopt, 0, 0},
        {"packaged", Packaged{"p"}, {}, u"C:\\Local", "C:\\Local", 1, 0},
        {"apartment missing, retried once", Packaged{"p"}, {ACTIVATION_NOT_INITIALIZED}, u"C:\\L", "C:\\L", 2, 1},
        {"apartment still missing", Packaged{"p"}, {ACTIVATION_NOT_INITIALIZED, ACTIVATION_NOT_INITIALIZED}, u"C:\\L",
         std::nullopt, 2, 1},
        {"other failure", Packaged{"p"}, {-5}, u"C:\\L", std::nullopt, 1, 0},
        {"null folder", Packaged{"p"}, {}, std::nullopt, std::nullopt, 1, 0},
        {"empty path counts as absent", Packaged{"p"}, {}, u"", std::nullopt, 1, 0},
    };
    for (const auto& c : cases) {
        FakePackageApi api;
        api.activation_results = c.activations;
        api.local_folder = c.folder;
        EXPECT_EQ(query_packaged_local_folder(c.identity, api), c.expected) << c.name;
        EXPECT_EQ(api.activations.load(), c.expected_activations) << c.name;
        EXPECT_EQ(api.mta_increments.load(), c.expected_mta) << c.name;
    }
}

TEST(PackageCells, ComputedOnceEvenWhenTheLookupFailed) {
    FakePackageApi api;
    api.size_query_result = PACKAGE_QUERY_INSUFFICIENT_BUFFER;
    api.full_name = u"pkg";
    // One failure is queued, so a second activation would succeed and return the folder set below.
    // The nullopt that follows therefore proves the failure was kept.
    api.activation_results = {-1};
    PackageCells cells(api);
    EXPECT_TRUE(cells.is_packaged());
    EXPECT_EQ(cells.local_folder(), std::nullopt);
    api.local_folder = u"C:\\later";
    EXPECT_EQ(cells.local_folder(), std::nullopt);
    // Two is the size query plus the fill query of a single identity lookup, shared by
    // is_packaged() and both local_folder() calls.
    EXPECT_EQ(api.name_queries.load(), 2);
    EXPECT_EQ(api.activations.load(), 1);
}

TEST(PackageCells, ThisBuildIsNotPackaged) {
    EXPECT_FALSE(is_packaged());
    EXPECT_EQ(current_package_full_name(), PackageIdentity(NotPackaged{}));
    EXPECT_EQ(packaged_local_folder(), std::nullopt);
}

}  // namespace
}  // namespace qf
