#include "platform/ui_languages.hpp"

#include <string_view>

#include "base/text.hpp"
#include "platform/system.hpp"

namespace qf {

namespace {

// "fr_CA.UTF-8@euro" -> "fr-CA"; the C and POSIX locales -> "en"; an empty name gives nothing.
std::string posix_locale_to_tag(std::string_view name) {
    if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
    if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    // They mean untranslated messages, which on this platform are English.
    if (name == "C" || name == "POSIX") return "en";
    std::string tag(name);
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

void add_tag(std::vector<std::string>& out, std::string_view name) {
    if (!is_valid_utf8(name)) return;
    std::string tag = posix_locale_to_tag(name);
    if (!tag.empty()) out.push_back(std::move(tag));
}

class LinuxUiLanguages final : public UiLanguages {
public:
    std::optional<std::vector<std::string>> preferred_ui_languages() override {
        std::vector<std::string> out;
        if (auto list = env_var("LANGUAGE")) {
            std::string_view rest = *list;
            while (true) {
                auto colon = rest.find(':');
                add_tag(out, rest.substr(0, colon));
                if (colon == std::string_view::npos) break;
                rest.remove_prefix(colon + 1);
            }
        }
        bool locale_set = false;
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            auto value = env_var(name);
            if (!value || value->empty()) continue;
            locale_set = true;
            add_tag(out, *value);
        }
        // Without any of them the C locale is in force.
        if (!locale_set) out.emplace_back("en");
        return out;
    }
};

}  // namespace

UiLanguages& system_ui_languages() {
    static LinuxUiLanguages languages;
    return languages;
}

}  // namespace qf
