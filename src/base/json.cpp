#include "base/json.hpp"

#include <set>
#include <vector>

namespace qf {

namespace {

template <class J>
Result<J> parse_strict(std::string_view text, JsonReadOptions options) {
    TRY(check_json_depth(text));
    if (has_nul_byte(text)) return fail("NUL byte in the JSON text");
    if (options.byte_order_mark == ByteOrderMark::Reject && text.starts_with("\xEF\xBB\xBF")) {
        return fail("byte-order mark before the JSON text");
    }
    // Each open object keeps the keys seen so far; a key seen twice marks the document bad.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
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
        value = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    } catch (const std::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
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

Result<Json> parse_json(std::string_view text, JsonReadOptions options) { return parse_strict<Json>(text, options); }
Result<OrderedJson> parse_json_ordered(std::string_view text, JsonReadOptions options) {
    return parse_strict<OrderedJson>(text, options);
}

std::string dump_compact(const Json& value) { return dump(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump(value, -1); }
std::string dump_pretty(const Json& value) { return dump(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump(value, 2); }

}  // namespace qf
