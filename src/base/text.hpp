#pragma once
// Text helpers: UTF-8 and UTF-16 conversions and the Unicode white-space trim.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string utf16_to_utf8_lossy(std::u16string_view text);

// UTF-8 to UTF-16. The input is decoded lossily first, so the result is always well formed.
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 units as little-endian bytes.
[[nodiscard]] std::string utf16le_bytes(std::u16string_view units);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with U+FFFD
// (the "substitution of maximal subparts" practice of the Unicode standard).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The Unicode White_Space property (25 code points).
[[nodiscard]] bool is_unicode_white_space(char32_t c);

// Removes leading and trailing White_Space from UTF-8 text (the text must be valid UTF-8).
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// ASCII case: only A-Z change, whatever the locale; other bytes, UTF-8 included, stay.
// Inline, so the build tools can use them without the library.
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

[[nodiscard]] inline std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

[[nodiscard]] constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Lower-case hexadecimal of the bytes.
[[nodiscard]] std::string to_hex(std::string_view bytes);

// The bytes that to_hex wrote; none for an odd length or a character that is not a
// lower-case hexadecimal digit.
[[nodiscard]] std::optional<std::string> from_hex(std::string_view hex);

// One line of text: control characters (C0, DEL, C1, U+2028, U+2029) are written as
// escapes (\n, \r, \t, \u{XXXX}), so nothing outside can start
// a new line or forge one. Ill-formed UTF-8 is replaced first.
[[nodiscard]] std::string escape_single_line(std::string_view text);

}  // namespace qf
