#include "paste/paste_text.hpp"

#include "base/text.hpp"

namespace qf {

std::string paste_safe_text(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') continue;
        if (byte == 0x7F) continue;
        // C1 controls are U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F in valid UTF-8.
        if (byte == 0xC2 && i + 1 < valid.size()) {
            const auto next = static_cast<unsigned char>(valid[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out.push_back(valid[i]);
    }
    return out;
}

}  // namespace qf
