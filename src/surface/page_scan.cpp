/*
 * Scans HTML text for script and style elements and picks out the scripts written inline. One
 * forward pass skips comments, reads each opening tag with its attributes and jumps over the
 * content of script and style elements. The contents returned are views into the given text, which
 * must outlive them. A comment, opening tag or raw element that never ends stops the scan, and the
 * elements found before it are still returned.
 */
#include "surface/page_scan.hpp"

#include <cctype>

#include "base/text.hpp"

namespace qf {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Position of "</name" (any letter case) followed by a space, "/" or ">", from `from`.
std::size_t find_closing_tag(std::string_view html, std::string_view name, std::size_t from) {
    // The name must be given in lower case, since only the page's text is lowered. The character
    // after it is checked so that "</scripts>" does not close a script.
    for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
        std::size_t end = at + 2 + name.size();
        // Later matches would lie even closer to the end, so the search can stop.
        if (end > html.size()) return std::string_view::npos;
        if (ascii_lowered(html.substr(at + 2, name.size())) != name) continue;
        if (end == html.size() || is_space(html[end]) || html[end] == '>' || html[end] == '/') return at;
    }
    return std::string_view::npos;
}

}  // namespace

std::vector<RawTextElement> find_raw_text_elements(std::string_view html) {
    std::vector<RawTextElement> out;
    std::size_t at = 0;
    while ((at = html.find('<', at)) != std::string_view::npos) {
        // Comments are skipped whole, so a script that is commented out is not reported.
        if (html.substr(at, 4) == "<!--") {
            std::size_t end = html.find("-->", at + 4);
            if (end == std::string_view::npos) break;
            at = end + 3;
            continue;
        }
        std::size_t name_end = at + 1;
        while (name_end < html.size() && std::isalnum(static_cast<unsigned char>(html[name_end]))) ++name_end;
        std::string name = ascii_lowered(html.substr(at + 1, name_end - at - 1));
        // A "<" with no letter or digit behind it, as in "</p>", "<!doctype" or "a < b", opens no
        // element; the scan moves on by one character.
        if (name.empty()) {
            ++at;
            continue;
        }
        // Attributes up to the ">" that ends the opening tag; quoted values may hold ">".
        std::map<std::string, std::string> attributes;
        std::size_t i = name_end;
        bool closed = false;
        while (i < html.size()) {
            while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
            if (i >= html.size()) break;
            if (html[i] == '>') {
                closed = true;
                ++i;
                break;
            }
            // For src="a.js" defer, the first round stores "src" with "a.js" and the second stores
            // "defer" with an empty value.
            std::size_t attr_start = i;
            while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
            std::string attr = ascii_lowered(html.substr(attr_start, i - attr_start));
            while (i < html.size() && is_space(html[i])) ++i;
            std::string value;
            if (i < html.size() && html[i] == '=') {
                ++i;
                while (i < html.size() && is_space(html[i])) ++i;
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    char quote = html[i++];
                    std::size_t close = html.find(quote, i);
                    // An unclosed quote takes the rest of the text, so the tag never closes and
                    // the scan ends below.
                    if (close == std::string_view::npos) close = html.size();
                    value = std::string(html.substr(i, close - i));
                    i = std::min(close + 1, html.size());
                } else {
                    std::size_t value_start = i;
                    while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
                    value = std::string(html.substr(value_start, i - value_start));
                }
            }
            // emplace keeps the first of two attributes with the same name, as HTML parsers do.
            attributes.emplace(std::move(attr), std::move(value));
        }
        if (!closed) break;
        if (name == "script" || name == "style") {
            // Content runs to the matching closing tag whatever it holds, so a "<" in script code
            // is not taken for a tag.
            std::size_t close = find_closing_tag(html, name, i);
            if (close == std::string_view::npos) break;
            out.push_back({name, std::move(attributes), html.substr(i, close - i)});
            // Continuing behind the "</" keeps the closing tag from being examined again.
            at = close + 2;
        } else {
            at = i;
        }
    }
    return out;
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
    std::vector<std::string_view> out;
    for (const auto& element : find_raw_text_elements(html)) {
        // The mere presence of src makes a script external, even without a value. Empty scripts
        // are returned too, and the type attribute is not considered.
        if (element.name == "script" && !element.attributes.contains("src")) out.push_back(element.content);
    }
    return out;
}

}  // namespace qf
