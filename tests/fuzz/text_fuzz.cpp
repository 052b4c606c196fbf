// The UTF-8 repair and the UTF-8/UTF-16 conversions (base/text), which every reader of
// outside text relies on: their output is always well formed, and well-formed input
// passes through unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// The code points of valid UTF-8 text (the decoder under test is not used for this).
template <class Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        fn(c);
        i += length;
    }
}

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Repair: valid out, unchanged when valid in, repairing twice changes nothing.
    const bool valid = qf::is_valid_utf8(bytes);
    const std::string repaired = qf::utf8_lossy(bytes);
    FUZZ_CHECK(qf::is_valid_utf8(repaired));
    FUZZ_CHECK(valid == (repaired == bytes));
    FUZZ_CHECK(qf::utf8_lossy(repaired) == repaired);

    // UTF-16: the conversion decodes like the repair and comes back to the repaired text.
    const std::u16string units = qf::utf8_to_utf16(bytes);
    FUZZ_CHECK(qf::utf16_to_utf8_lossy(units) == repaired);
    FUZZ_CHECK(qf::utf8_to_utf16(repaired) == units);
    const std::string le = qf::utf16le_bytes(units);
    FUZZ_CHECK(le.size() == units.size() * 2);

    // The bytes read as UTF-16LE units, as the credential store and the registry hand them.
    std::u16string raw_units;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        raw_units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    const std::string from_units = qf::utf16_to_utf8_lossy(raw_units);
    FUZZ_CHECK(qf::is_valid_utf8(from_units));
    bool paired = true;
    for (std::size_t i = 0; i < raw_units.size(); ++i) {
        const char16_t u = raw_units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < raw_units.size() && raw_units[i + 1] >= 0xDC00 &&
            raw_units[i + 1] <= 0xDFFF) {
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            paired = false;
        }
    }
    if (paired) FUZZ_CHECK(qf::utf8_to_utf16(from_units) == raw_units);
    FUZZ_CHECK(qf::utf16le_bytes(raw_units) == bytes.substr(0, size & ~std::size_t{1}));

    // The white-space trim: a piece of its input that starts and ends with no white space.
    const std::string_view trimmed = qf::trim_white_space(repaired);
    FUZZ_CHECK(trimmed.data() >= repaired.data() && trimmed.data() + trimmed.size() <= repaired.data() + repaired.size());
    FUZZ_CHECK(qf::is_valid_utf8(trimmed));
    FUZZ_CHECK(qf::trim_white_space(trimmed) == trimmed);
    char32_t first = 0, last = 0;
    bool any = false;
    for_each_code_point(trimmed, [&](char32_t c) {
        if (!any) first = c;
        last = c;
        any = true;
    });
    if (any) FUZZ_CHECK(!qf::is_unicode_white_space(first) && !qf::is_unicode_white_space(last));

    // One log line: valid, and no control character is left to break it.
    const std::string line = qf::escape_single_line(bytes);
    FUZZ_CHECK(qf::is_valid_utf8(line));
    for_each_code_point(line, [](char32_t c) { FUZZ_CHECK(!is_control(c)); });
    if (valid) {
        bool plain = true;
        for_each_code_point(bytes, [&](char32_t c) { plain = plain && !is_control(c); });
        if (plain) FUZZ_CHECK(line == bytes);
    }

    FUZZ_CHECK(qf::to_hex(bytes).size() == 2 * size);
    return 0;
}
