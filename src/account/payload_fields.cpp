/*
 * Looks up one member of a JSON object at a time and turns it into a checked C++ value or an error
 * text that names the member. Each reader goes through the same steps: find the key, settle
 * absence, check the JSON type, then convert. Checking the type before the conversion means a bad
 * payload comes back as a failed Result and not as an exception from the JSON library.
 */
#include "account/payload_fields.hpp"

#include <limits>

namespace qf {

namespace {

std::string missing(const char* key) { return std::string("missing field `") + key + "`"; }
std::string wrong(const char* key, const char* what) {
    return std::string("field `") + key + "` is not " + what;
}

// Whole JSON numbers only; a fraction or exponent form is a float to the parser.
std::optional<std::int64_t> as_i64(const Json& v) {
    // The parser stores non-negative integers as unsigned, and is_number_integer() is true for
    // those too, so this branch has to come first. Otherwise 9223372036854775808 would be
    // converted to a negative number.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

Result<std::string> member_string(const Json& object, const char* key, std::optional<std::string> fallback) {
    auto it = object.find(key);
    if (it == object.end()) {
        // An empty fallback marks the member as required, so absence is then an error.
        if (fallback) return *fallback;
        return fail(missing(key));
    }
    if (!it->is_string()) return fail(wrong(key, "a string"));
    return it->get<std::string>();
}

Result<std::optional<std::string>> member_nullable_string(const Json& object, const char* key) {
    auto it = object.find(key);
    // Null counts as absent only in this reader; the others report it as a wrong type.
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(wrong(key, "a string or null"));
    return std::optional<std::string>(it->get<std::string>());
}

Result<bool> member_bool(const Json& object, const char* key, std::optional<bool> fallback) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (fallback) return *fallback;
        return fail(missing(key));
    }
    if (!it->is_boolean()) return fail(wrong(key, "a boolean"));
    return it->get<bool>();
}

Result<std::int64_t> member_i64(const Json& object, const char* key, std::optional<std::int64_t> fallback) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (fallback) return *fallback;
        return fail(missing(key));
    }
    auto value = as_i64(*it);
    if (!value) return fail(wrong(key, "a signed 64-bit integer"));
    return *value;
}

Result<std::uint32_t> member_u32(const Json& object, const char* key, std::optional<std::uint32_t> fallback) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (fallback) return *fallback;
        return fail(missing(key));
    }
    // A parsed negative number is not stored as unsigned, so -1 fails the first test; 4294967296
    // passes it and fails the second.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(wrong(key, "an unsigned 32-bit integer"));
    }
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace qf
