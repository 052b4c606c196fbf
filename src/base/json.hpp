#pragma once
// JSON helpers on nlohmann-json: a strict reader and the program's writers.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace qf {

using Json = nlohmann::json;                // objects keep keys in ascending byte order
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order

enum class DuplicateKeys { Allow, Reject };
enum class ByteOrderMark { Allow, Reject };

struct JsonReadOptions {
    DuplicateKeys duplicate_keys = DuplicateKeys::Reject;
    ByteOrderMark byte_order_mark = ByteOrderMark::Reject;
};

// The four bytes JSON allows between tokens.
[[nodiscard]] constexpr bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses one JSON document; trailing text is an error. Never throws.
[[nodiscard]] Result<Json> parse_json(std::string_view text, JsonReadOptions options = {});
[[nodiscard]] Result<OrderedJson> parse_json_ordered(std::string_view text, JsonReadOptions options = {});

// Compact text; objects built as Json come out with keys in ascending byte order.
// Ill-formed UTF-8 in strings is replaced, so writing never fails.
[[nodiscard]] std::string dump_compact(const Json& value);
[[nodiscard]] std::string dump_compact(const OrderedJson& value);

// Two-space indent, ": " after keys, no line feed after the last bracket.
[[nodiscard]] std::string dump_pretty(const Json& value);
[[nodiscard]] std::string dump_pretty(const OrderedJson& value);

}  // namespace qf
