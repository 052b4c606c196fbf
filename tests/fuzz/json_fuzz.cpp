// The strict JSON reader (base/json) that every reader of outside JSON goes through: it
// never throws, never builds a value nested deeper than its limit, refuses a repeated key
// when asked to, and what it reads is written back to text that reads back equal.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

template <class J>
std::size_t depth_of(const J& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& element : value) deepest = std::max(deepest, depth_of(element));
    return deepest + 1;
}

template <class J>
void check_read(const qf::Result<J>& read, std::string_view text) {
    if (!read) return;
    FUZZ_CHECK(qf::check_json_depth(text).has_value());
    FUZZ_CHECK(depth_of(*read) <= qf::JSON_MAX_DEPTH);
    // Written and read again, the value is the same, and so is its text.
    const std::string compact = qf::dump_compact(*read);
    auto again = qf::parse_json(compact, {qf::DuplicateKeys::Allow, qf::ByteOrderMark::Reject});
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(qf::dump_compact(*again) == qf::dump_compact(qf::Json(*read)));
    auto pretty = qf::parse_json(qf::dump_pretty(*read), {qf::DuplicateKeys::Allow, qf::ByteOrderMark::Reject});
    FUZZ_CHECK(pretty.has_value() && *pretty == *again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)qf::check_json_depth(text, 4);

    auto strict = qf::parse_json(text);
    check_read(strict, text);
    auto lenient = qf::parse_json(text, {qf::DuplicateKeys::Allow, qf::ByteOrderMark::Allow});
    check_read(lenient, text);
    auto ordered = qf::parse_json_ordered(text);
    check_read(ordered, text);

    // A NUL byte would end the text for the JSON library, so text with one never reads.
    if (lenient) FUZZ_CHECK(text.find('\0') == std::string_view::npos);

    // The strict reader takes a subset of what the lenient one takes; the ordered reader
    // agrees with the sorted one.
    if (strict) FUZZ_CHECK(lenient && *lenient == *strict);
    FUZZ_CHECK(strict.has_value() == ordered.has_value());
    if (strict) FUZZ_CHECK(qf::Json(*ordered) == *strict);
    return 0;
}
