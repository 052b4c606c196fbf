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
        {R"({"a":1)", strict, false},
        {"", strict, false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_json(c.text, c.options).has_value(), c.ok) << c.text;
}

TEST(DumpJson, CompactSortsKeysByBytes) {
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
    Json j = std::string("a\xFF" "b");
    EXPECT_EQ(dump_compact(j), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace qf
