/*
 * Checks hashing, Base64, random identifiers and string comparison against fixed values and
 * patterns.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace qf {
namespace {

TEST(Crypto, Sha256KnownValues) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("quillfen-history-owner-v1:u1"),
              "cb4ced898376569f5144eb262e01d4811443b9f187b4225762785a5690846ba2");
}

TEST(Crypto, Base64Table) {
    struct Case {
        std::string in, b64, url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.in), c.b64);
        EXPECT_EQ(base64url_encode(c.in), c.url);
    }
}

TEST(Crypto, UuidV4HasVersionAndVariant) {
    auto a = random_uuid_v4_hex();
    auto b = random_uuid_v4_hex();
    ASSERT_TRUE(a && b);
    // The 32 digits have no dashes: the version digit 4 stands at index 12 and the variant digit,
    // 8 to b, at index 16.
    EXPECT_TRUE(std::regex_match(*a, std::regex("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$"))) << *a;
    EXPECT_NE(*a, *b);
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace qf
