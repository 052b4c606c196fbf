#pragma once
// The user's preferred interface languages, as the operating system lists them.

#include <optional>
#include <string>
#include <vector>

namespace qf {

class UiLanguages {
public:
    virtual ~UiLanguages() = default;

    // Language tags ("fr-CA", "en-US"), most preferred first; empty names are left out.
    // None when the system cannot tell.
    [[nodiscard]] virtual std::optional<std::vector<std::string>> preferred_ui_languages() = 0;
};

// The system's list. On Linux it comes from LANGUAGE (a colon-separated list), then
// LC_ALL, LC_MESSAGES and LANG; POSIX names become tags ("fr_CA.UTF-8" gives "fr-CA"). The
// C and POSIX locales, named or in force because none of the three is set, give "en": their
// untranslated messages are English.
[[nodiscard]] UiLanguages& system_ui_languages();

}  // namespace qf
