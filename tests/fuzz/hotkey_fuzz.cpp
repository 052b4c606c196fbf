// The talk key's text parser (round/talk_key over platform/hotkey): settings.json and the
// settings page hand it any text. A key it reads formats to text that reads back to the
// same key.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "platform/hotkey.hpp"
#include "round/talk_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = qf::parse_hotkey_text(text);
    const auto talk_key = qf::parse_hotkey(text);
    FUZZ_CHECK(parsed.has_value() == talk_key.has_value());
    if (!parsed) return 0;
    FUZZ_CHECK(*parsed == *talk_key);
    FUZZ_CHECK(qf::key_code_name(parsed->key) != "Unidentified");

    const std::string formatted = qf::format_hotkey(*parsed);
    const auto again = qf::parse_hotkey(formatted);
    FUZZ_CHECK(again.has_value() && *again == *parsed);
    FUZZ_CHECK(qf::format_hotkey(*again) == formatted);
    return 0;
}
