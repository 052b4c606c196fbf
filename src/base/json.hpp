#pragma once
// JSON helpers on nlohmann-json: a strict reader and the program's writers.
//
// Every reader of outside JSON goes through the parse functions here, which refuse text
// that nests deeper than JSON_MAX_DEPTH before anything is built from it: the library's
// copy, compare and dump walk a value recursively, and a value nested tens of thousands of
// levels deep would overflow the stack of whichever thread walks it.

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The deepest nesting of arrays and objects any reader accepts; the program's own documents
// nest a handful of levels.
inline constexpr std::size_t JSON_MAX_DEPTH = 128;

// Fails when arrays and objects in `text` nest deeper than `limit` (brackets inside strings
// do not count). One pass, nothing allocated; says nothing else about the text.
[[nodiscard]] Status check_json_depth(std::string_view text, std::size_t limit = JSON_MAX_DEPTH);

// Whether `text` holds a NUL byte. JSON has none (a string spells it "\u0000"), and the JSON
// library takes one for the end of the text: whatever follows it would pass unread.
[[nodiscard]] constexpr bool has_nul_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The unsigned integer under `key` of the outermost object of `text`, for text the parser
// refused (too deep, a repeated key, a NUL byte), whose sender still waits for an answer
// by that number. One pass over the bytes with a depth counter, nothing built. None when
// the text is no object, the key is absent or written with escapes, appears twice at the
// outermost level, or its value is not plain digits within 64 bits followed by white
// space, "," or "}".
[[nodiscard]] std::optional<std::uint64_t> scan_top_level_unsigned(std::string_view text, std::string_view key);

// Parses one JSON document; trailing text (also after a NUL byte) and nesting deeper than
// JSON_MAX_DEPTH are errors. Never throws.
[[nodiscard]] Result<Json> parse_json(std::string_view text, JsonReadOptions options = {});
[[nodiscard]] Result<OrderedJson> parse_json_ordered(std::string_view text, JsonReadOptions options = {});

// Runs a streaming (SAX) reader over one JSON document once its nesting is within
// JSON_MAX_DEPTH. False when the text is too deep or malformed (a NUL byte included) or the
// reader refused it. Never throws.
template <class Sax>
[[nodiscard]] bool sax_parse_json(std::string_view text, Sax& sax) {
    if (has_nul_byte(text) || !check_json_depth(text)) return false;
    try {
        return Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                               /*strict=*/true);
    } catch (...) {
        return false;
    }
}

// Compact text; objects built as Json come out with keys in ascending byte order.
// Ill-formed UTF-8 in strings is replaced, so writing never fails.
[[nodiscard]] std::string dump_compact(const Json& value);
[[nodiscard]] std::string dump_compact(const OrderedJson& value);

// Two-space indent, ": " after keys, no line feed after the last bracket.
[[nodiscard]] std::string dump_pretty(const Json& value);
[[nodiscard]] std::string dump_pretty(const OrderedJson& value);

}  // namespace qf
