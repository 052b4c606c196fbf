/*
 * Parses JSON strictly into either object type, writes it back as text, and can pull one number
 * out of text without parsing it. Parsing runs the cheap checks on the raw text first, then lets
 * the library build the value while a callback watches for repeated keys. The depth check and the
 * number scan are separate single passes that track strings themselves, so brackets inside a
 * string are not counted.
 */
#include "base/json.hpp"

#include <set>
#include <vector>

namespace qf {

namespace {

template <class J>
Result<J> parse_strict(std::string_view text, JsonReadOptions options) {
    // Must come before the parse, so that no deeply nested value is ever built, copied or
    // destroyed.
    TRY(check_json_depth(text));
    if (has_nul_byte(text)) return fail("NUL byte in the JSON text");
    if (options.byte_order_mark == ByteOrderMark::Reject && text.starts_with("\xEF\xBB\xBF")) {
        return fail("byte-order mark before the JSON text");
    }
    // Each open object keeps the keys seen so far; a key seen twice marks the document bad.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    // The callback returns true throughout, so it drops nothing from the value; it only records
    // duplicates, and the verdict waits until the parse has ended.
    auto callback = [&](int, typename J::parse_event_t event, J& parsed) {
        using Event = typename J::parse_event_t;
        if (options.duplicate_keys == DuplicateKeys::Allow) return true;
        switch (event) {
            case Event::object_start:
                open_objects.emplace_back();
                break;
            case Event::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Event::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.template get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            default:
                break;
        }
        return true;
    };
    J value;
    try {
        // With exceptions off, a syntax error comes back as a discarded value, tested below; the
        // catch is for what can still be thrown, such as a failed allocation.
        value = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    } catch (const std::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
    // Tested before `duplicate`, so text that is both malformed and has a repeated key is reported
    // as invalid JSON.
    if (value.is_discarded()) return fail("invalid JSON");
    if (duplicate) return fail("duplicate key in JSON object");
    return value;
}

template <class J>
std::string dump(const J& value, int indent) {
    try {
        return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";  // only allocation can fail here
    }
}

}  // namespace

Status check_json_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // Depth equal to the limit is accepted: with 128, the 129th open bracket fails.
                if (++depth > limit) return fail("JSON nested deeper than " + std::to_string(limit) + " levels");
                break;
            case ']':
            case '}':
                // A stray closer is the parser's to refuse; counting on from 0 never
                // understates the depth the parser reaches before it refuses.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return {};
}

// `at` is the one cursor, shared by the lambdas and the main loop; each leaves it on the first
// character it has not consumed.
std::optional<std::uint64_t> scan_top_level_unsigned(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    auto skip_white = [&] {
        while (at < text.size() && is_json_white_space(text[at])) ++at;
    };
    // Moves past the string whose opening quote is at `at`; false when it never closes.
    auto skip_string = [&] {
        for (++at; at < text.size(); ++at) {
            if (text[at] == '\\') {
                ++at;
            } else if (text[at] == '"') {
                ++at;
                return true;
            }
        }
        return false;
    };
    // The value that starts at `at`, when it is plain digits ended by a delimiter.
    auto read_unsigned = [&]() -> std::optional<std::uint64_t> {
        const std::size_t start = at;
        std::uint64_t value = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            const auto digit = static_cast<std::uint64_t>(text[at] - '0');
            // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still
            // fits, being the 64-bit maximum, while a 6 is refused.
            if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        const std::size_t digits = at - start;
        // Rejects an empty run, which covers signs, strings and brackets, and leading zeros such
        // as 07; a lone 0 is fine.
        if (digits == 0 || (digits > 1 && text[start] == '0')) return std::nullopt;
        // Digits that run into the end of the text may be a number cut short, so they are not
        // trusted.
        if (at == text.size()) return std::nullopt;
        const char next = text[at];
        if (!is_json_white_space(next) && next != ',' && next != '}') return std::nullopt;
        return value;
    };

    skip_white();
    if (at == text.size() || text[at] != '{') return std::nullopt;
    ++at;
    std::size_t depth = 1;
    bool expect_key = true;
    int seen = 0;
    std::optional<std::uint64_t> found;
    while (at < text.size() && depth > 0) {
        const char c = text[at];
        if (c == '"') {
            const std::size_t start = at;
            if (!skip_string()) break;
            // Strings in nested values, and strings in value position such as the "id" in
            // {"a":"id"}, are passed over without being compared.
            if (depth != 1 || !expect_key) continue;
            expect_key = false;
            // `at` is now past the closing quote, so the raw key lies between the quotes: in
            // {"id":7} start is 1 and at is 5, giving 2 characters from index 2.
            if (text.substr(start + 1, at - start - 2) != key) continue;
            ++seen;
            skip_white();
            if (at == text.size() || text[at] != ':') break;
            ++at;
            skip_white();
            // A refused value leaves `found` empty and the loop resumes where reading stopped, so
            // a bracket that opens a nested value still gets counted.
            found = read_unsigned();
            continue;
        }
        switch (c) {
            case '{':
            case '[':
                ++depth;
                break;
            case '}':
            case ']':
                --depth;
                break;
            case ',':
                // Only a comma directly in the outermost object starts a new key; commas in nested
                // arrays or objects do not.
                if (depth == 1) expect_key = true;
                break;
            default:
                break;
        }
        ++at;
    }
    // Zero means the key was absent and two or more make the answer ambiguous. The outer object
    // need not have closed: {"id":7, still gives 7.
    if (seen != 1) return std::nullopt;
    return found;
}

Result<Json> parse_json(std::string_view text, JsonReadOptions options) { return parse_strict<Json>(text, options); }
Result<OrderedJson> parse_json_ordered(std::string_view text, JsonReadOptions options) {
    return parse_strict<OrderedJson>(text, options);
}

std::string dump_compact(const Json& value) { return dump(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump(value, -1); }
std::string dump_pretty(const Json& value) { return dump(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump(value, 2); }

}  // namespace qf
