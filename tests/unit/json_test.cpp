/*
 * Pins what the JSON layer accepts, refuses and writes. Three tests run tables of texts and
 * compare success or the value found, so a new reading rule is usually a new row there. `nested`
 * builds the deep texts for the depth tests, the event reader and the key scanner; the scanner has
 * to get through text that the parser refuses. The last tests fix the exact bytes of both output
 * forms.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(ParseJson, StrictReaderTable) {
    struct Case {
        std::string text;
        JsonReadOptions options;
        bool ok;
    };
    const JsonReadOptions strict{};
    const JsonReadOptions lenient{DuplicateKeys::Allow, ByteOrderMark::Allow};
    const Case cases[] = {
        {R"({"a":1,"b":2})", strict, true},
        {R"({"a":1,"a":2})", strict, false},
        {R"({"a":1,"a":2})", lenient, true},
        {R"({"o":{"a":1},"p":{"a":2}})", strict, true},  // same key in two objects
        {R"({"o":{"a":1,"a":1}})", strict, false},       // nested duplicate
        {R"([{"a":1},{"a":1}])", strict, true},
        {R"({"\u0061":1,"a":2})", strict, false},  // escaped spelling of the same key
        {"\xEF\xBB\xBF{}", strict, false},
        {"\xEF\xBB\xBF{}", lenient, true},
        {R"({} x)", strict, false},
        // The JSON library ends the text at a NUL byte; what follows must not pass unread.
        {std::string("{}\0x", 4), lenient, false},
        {std::string("{\"a\":1}\0", 8), lenient, false},
        {R"(["\u0000"])", strict, true},
        {R"({"a":1)", strict, false},
        {"", strict, false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_json(c.text, c.options).has_value(), c.ok) << c.text;
}

// `levels` arrays or objects, one inside the other, around `core`.
std::string nested(std::size_t levels, char open, std::string_view core = "") {
    const char close = open == '[' ? ']' : '}';
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open == '[' ? "[" : "{\"k\":";
    // An object level needs a value after its key, so an empty core becomes 0 there and nothing in
    // an array: two levels give {"k":{"k":0}} or [[]].
    text += core.empty() ? (open == '[' ? "" : "0") : std::string(core);
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
}

TEST(ParseJson, NestingIsLimited) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const std::size_t limit = JSON_MAX_DEPTH;
    // Arrays and objects count together: with a limit of 128 the mixed row opens 64 and then 65,
    // one too many. If closers could push the count below zero, the three stray ones would make
    // 129 openers look like 126.
    const Case cases[] = {
        {"arrays at the limit", nested(limit, '['), true},
        {"arrays past the limit", nested(limit + 1, '['), false},
        {"objects at the limit", nested(limit, '{'), true},
        {"objects past the limit", nested(limit + 1, '{'), false},
        {"mixed past the limit", nested(limit / 2, '[', nested(limit / 2 + 1, '{')), false},
        {"brackets in a string do not count", nested(limit, '[', "\"" + std::string(1000, '[') + "\""), true},
        {"nor after an escaped quote", nested(limit, '[', R"("\"[[[[")"), true},
        {"siblings do not add up", "[" + nested(limit - 1, '[') + "," + nested(limit - 1, '[') + "]", true},
        {"stray closers do not hide depth", "]]]" + nested(limit + 1, '['), false},
        {"a whole page message deep", nested(40'000, '['), false},
    };
    for (const auto& c : cases) {
        // The stray closers are a syntax error as well, so for that row only check_json_depth
        // shows that the depth rule itself holds.
        EXPECT_EQ(check_json_depth(c.text).has_value(), c.ok) << c.name;
        EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.name;
        EXPECT_EQ(parse_json_ordered(c.text).has_value(), c.ok) << c.name;
    }
    auto refused = parse_json(nested(limit + 1, '['));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "JSON nested deeper than 128 levels");
}

TEST(ScanTopLevelUnsigned, ReadsOnlyTheOutermostKeyWrittenPlainly) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint64_t> id;
    };
    // A number is accepted only when something after it shows that it has ended: 6 before a comma
    // counts although the text breaks off later, but 12 at the very end could be the start of 123.
    // A repeated id gives no value, rather than the first or the last.
    const Case cases[] = {
        {"plain", R"({"type":"invoke","id":7,"cmd":"x"})", 7},
        {"white space around", " \n{ \"id\" :\t42 }", 42},
        {"zero", R"({"id":0})", 0},
        {"the largest", R"({"id":18446744073709551615})", UINT64_MAX},
        {"too deep for the parser", R"({"id":3,"args":)" + nested(40'000, '[') + "}", 3},
        {"a repeated other key", R"({"id":4,"cmd":"a","cmd":"b"})", 4},
        {"after a NUL byte", std::string("{\"a\":\"\0\",\"id\":5}", 16), 5},
        {"cut off after it", R"({"id":6,"args":{"a":)", 6},
        {"only the outermost", R"({"args":{"id":1},"id":2})", 2},
        {"nor in an array", R"({"args":[{"id":1}],"x":0})", std::nullopt},
        {"a value that reads like the key", R"({"cmd":"id","x":1})", std::nullopt},
        {"brackets and quotes in strings", R"({"a":"}\"{[","id":8})", 8},
        {"repeated", R"({"id":1,"id":1})", std::nullopt},
        {"absent", R"({"type":"invoke"})", std::nullopt},
        {"escaped spelling", R"({"\u0069d":9})", std::nullopt},
        {"negative", R"({"id":-1})", std::nullopt},
        {"a fraction", R"({"id":1.5})", std::nullopt},
        {"an exponent", R"({"id":1e3})", std::nullopt},
        {"a leading zero", R"({"id":01})", std::nullopt},
        {"past 64 bits", R"({"id":18446744073709551616})", std::nullopt},
        {"a string", R"({"id":"1"})", std::nullopt},
        {"digits cut short", R"({"id":12)", std::nullopt},
        {"not an object", R"([{"id":1}])", std::nullopt},
        {"no text", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_top_level_unsigned(c.text, "id"), c.id) << c.name;
}

TEST(SaxParseJson, RefusesTooDeepTextBeforeTheReaderSeesIt) {
    struct Counter : nlohmann::json_sax<Json> {
        int starts = 0;
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return ++starts, true; }
        bool key(string_t&) override { return true; }
        bool end_object() override { return true; }
        bool start_array(std::size_t) override { return ++starts, true; }
        bool end_array() override { return true; }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    };
    Counter at_limit;
    EXPECT_TRUE(sax_parse_json(nested(JSON_MAX_DEPTH, '['), at_limit));
    EXPECT_EQ(at_limit.starts, static_cast<int>(JSON_MAX_DEPTH));
    Counter past;
    EXPECT_FALSE(sax_parse_json(nested(JSON_MAX_DEPTH + 1, '['), past));
    // Zero starts shows that the depth check runs before any event is delivered; a check made
    // during reading would already have counted containers.
    EXPECT_EQ(past.starts, 0);
    Counter malformed;
    EXPECT_FALSE(sax_parse_json("[1,", malformed));
    Counter after_nul;
    EXPECT_FALSE(sax_parse_json(std::string_view("[1]\0[", 5), after_nul));
}

TEST(DumpJson, CompactSortsKeysByBytes) {
    // Byte order puts B (0x42) before a (0x61) and é (0xC3 0xA9) last, and é is written raw, not
    // as an escape.
    Json j = Json::object();
    j["b"] = 1;
    j["B"] = 2;
    j["\xC3\xA9"] = 3;
    j["a"] = Json::array({1, "x"});
    EXPECT_EQ(dump_compact(j), "{\"B\":2,\"a\":[1,\"x\"],\"b\":1,\"\xC3\xA9\":3}");
}

TEST(DumpJson, PrettyKeepsFieldOrderAndTwoSpaces) {
    OrderedJson j = OrderedJson::object();
    j["z"] = "v";
    j["a"] = OrderedJson::array();
    j["m"] = OrderedJson::array({"x"});
    EXPECT_EQ(dump_pretty(j), "{\n  \"z\": \"v\",\n  \"a\": [],\n  \"m\": [\n    \"x\"\n  ]\n}");
}

TEST(DumpJson, InvalidUtf8IsReplacedNotThrown) {
    // The literal is split because \xFFb would be read as one hex escape. The library's own dump
    // throws on such a byte by default; here U+FFFD, EF BF BD in UTF-8, takes its place.
    Json j = std::string("a\xFF" "b");
    EXPECT_EQ(dump_compact(j), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace qf
