/*
 * Checks the text helpers against fixed tables and, for white space, against the Unicode data
 * installed on the system. The conversions between UTF-8 and UTF-16 never fail: what is ill-formed
 * turns into U+FFFD, written here as the bytes EF BF BD. Hex decoding is the strict one and
 * returns nullopt for malformed text.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace qf {
namespace {

TEST(Utf16ToUtf8, UnpairedSurrogatesBecomeReplacement) {
    struct Case {
        std::u16string input;
        std::string expected;
    };
    const Case cases[] = {
        {u"abc", "abc"},
        {std::u16string{u'a', char16_t(0xD83D)}, "a\xEF\xBF\xBD"},                      // lone high
        {std::u16string{char16_t(0xDE00), u'b'}, "\xEF\xBF\xBD" "b"},                   // lone low
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
        {std::u16string{char16_t(0xD83D), char16_t(0xDE00)}, "\xF0\x9F\x98\x80"},       // valid pair
        {u"\u00e9\u4e2d", "\xC3\xA9\xE4\xB8\xAD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8_lossy(c.input), c.expected);
}

// One replacement stands for the longest run that could still begin a valid sequence. F1 80 80
// lacks its fourth byte and gives one, E1 80 gives one, and C2 before b gives one. The stray
// continuation bytes 80 BF before d begin nothing, so they give one each.
TEST(Utf8Lossy, ReplacesMaximalSubparts) {
    const std::string input = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8_lossy(input), "a" + r + r + r + "b" + r + "c" + r + r + "d");
}

TEST(Utf8Lossy, TableOfIllFormedSequences) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"\xC0\xAF", r + r},                 // overlong lead bytes are never valid
        {"\xE0\x80\x80", r + r + r},         // E0 needs A0..BF next
        {"\xED\xA0\x80", r + r + r},         // encoded surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF0\x9F\x98", r},                 // truncated at the end
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.input), c.expected) << to_hex(c.input);
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
    EXPECT_TRUE(is_valid_utf8("\xE4\xB8\xAD"));
}

TEST(Utf8ToUtf16, RoundTripsAndReplaces) {
    EXPECT_EQ(utf8_to_utf16("a\xF0\x9F\x98\x80"), (std::u16string{u'a', char16_t(0xD83D), char16_t(0xDE00)}));
    EXPECT_EQ(utf8_to_utf16("\xFF"), std::u16string(1, char16_t(0xFFFD)));
}

// The Unicode data files are the oracle for the White_Space property.
TEST(WhiteSpace, MatchesUnicodePropertyList) {
    std::ifstream in("/usr/share/unicode/PropList.txt");
    ASSERT_TRUE(in) << "PropList.txt from the unicode-data package is missing";
    std::set<char32_t> expected;
    std::string line;
    while (std::getline(in, line)) {
        // The property name also occurs in comment lines, which start with # and must not be
        // parsed as ranges.
        if (line.find("; White_Space") == std::string::npos || line.starts_with("#")) continue;
        // The code points end at the first space: "0009..000D" gives 9 to 13, while "0020" has no
        // dots and is a range of one.
        std::string range = line.substr(0, line.find(' '));
        auto dots = range.find("..");
        char32_t first = std::stoul(range.substr(0, dots), nullptr, 16);
        char32_t last = dots == std::string::npos ? first : std::stoul(range.substr(dots + 2), nullptr, 16);
        for (char32_t c = first; c <= last; ++c) expected.insert(c);
    }
    // Guards the oracle itself: if the parsing found nothing, the loop below would compare against
    // an empty set.
    ASSERT_EQ(expected.size(), 25u);
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        ASSERT_EQ(is_unicode_white_space(c), expected.count(c) == 1) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(WhiteSpace, TrimRemovesOnlyWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space("\u3000 \t hello world\u00a0\n\u2028"), "hello world");
    // The literal is split because a hex escape takes every hex digit that follows: "\x1ca" would
    // be read as a single escape.
    EXPECT_EQ(trim_white_space("\x1c" "a\x1f"), "\x1c" "a\x1f");  // information separators stay
    EXPECT_EQ(trim_white_space(" \u200b "), "\u200b");             // zero width space is not white space
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space(""), "");
}

TEST(EscapeSingleLine, ControlCharactersCannotBreakTheLine) {
    EXPECT_EQ(escape_single_line("a\nb\r\nc\td"), "a\\nb\\r\\nc\\td");
    // The explicit length keeps the NUL; built from the pointer alone, the string would end after
    // x.
    EXPECT_EQ(escape_single_line(std::string("x\0y", 3)), "x\\u{0}y");
    EXPECT_EQ(escape_single_line("\x1b[31m\x7f"), "\\u{1B}[31m\\u{7F}");
    EXPECT_EQ(escape_single_line("a\u2028b\u0085c"), "a\\u{2028}b\\u{85}c");
    EXPECT_EQ(escape_single_line("\xFF ok \xE4\xB8\xAD"), "\xEF\xBF\xBD ok \xE4\xB8\xAD");
}

TEST(Hex, EveryByteRoundTripsAndMalformedTextIsRefused) {
    std::string every;
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
    EXPECT_EQ(from_hex(to_hex(every)), every);
    EXPECT_EQ(from_hex(""), "");
    // In turn: odd lengths, a character that is no hex digit, upper case, and a leading space.
    for (const char* bad : {"0", "abc", "0g", "AB", " 00"}) EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qf
