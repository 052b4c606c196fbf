#include "paste/paste_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

using namespace std::string_literals;

TEST(PasteSafeText, KeepsTextAndLineBreaksAndDropsEveryOtherControlCharacter) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Hello, world.", "Hello, world."},
        {"", ""},
        {"one\ttwo\nthree\r\nfour", "one\ttwo\nthree\r\nfour"},
        {"a\0b"s, "ab"},                                 // NUL
        {"\x01\x07\x08\x0b\x0c\x1b[31mred\x1f", "[31mred"},  // other C0, escape included
        {"del\x7f", "del"},
        {"c1\xc2\x80\xc2\x9f!", "c1!"},                  // U+0080 and U+009F
        {"\xc2\xa0nbsp \xc2\xa9", "\xc2\xa0nbsp \xc2\xa9"},  // U+00A0 and U+00A9 are text
        {"\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80", "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80"},
        {"\xe2\x80\xa8", "\xe2\x80\xa8"},                // a line separator is not a control character
        {"bad\xff\xc2", "bad\xef\xbf\xbd\xef\xbf\xbd"},  // ill-formed bytes become U+FFFD
        {"\0\x01"s, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(paste_safe_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qf
