#pragma once
// Finds the script and style elements of a page's markup, the way the pages are written:
// attributes quoted or bare, raw text up to the element's closing tag, comments skipped.
// Used at build time to hash the inline scripts and by the checks of the pages.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

struct RawTextElement {
    std::string name;                              // "script" or "style", lower case
    std::map<std::string, std::string> attributes;  // names lower case; a bare attribute has ""
    std::string_view content;                      // exact bytes between the opening and closing tag
};

// Every script and style element of `html`, in document order. `content` points into `html`.
[[nodiscard]] std::vector<RawTextElement> find_raw_text_elements(std::string_view html);

// The contents of the script elements without a src attribute.
[[nodiscard]] std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace qf
