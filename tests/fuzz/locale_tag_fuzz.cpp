// The locale-tag normalizer (state/i18n): settings.json's ui_locale and the system's
// language list reach it. It always names one of the supported UI locales, and a
// supported locale stays itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "state/i18n.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view tag(reinterpret_cast<const char*>(data), size);
    const std::string_view locale = qf::normalize_locale_tag(tag);
    FUZZ_CHECK(std::find(qf::SUPPORTED_UI_LOCALES.begin(), qf::SUPPORTED_UI_LOCALES.end(), locale) !=
               qf::SUPPORTED_UI_LOCALES.end());
    // The result is static text, never a view of the caller's.
    FUZZ_CHECK(locale.data() + locale.size() <= tag.data() || locale.data() >= tag.data() + tag.size());
    FUZZ_CHECK(qf::normalize_locale_tag(locale) == locale);
    if (tag != "system") FUZZ_CHECK(qf::resolve_ui_locale(tag) == locale);
    // The page of a sign-in's answer is in that locale's language.
    FUZZ_CHECK(!qf::lookup_translation(tag, "signin.browser_failed").empty());
    return 0;
}
