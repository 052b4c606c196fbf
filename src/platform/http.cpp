/*
 * Header lookup scans the reply linearly; an empty value stays distinct from an absent header.
 */
#include "platform/http.hpp"

#include "base/text.hpp"

namespace qf {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equal_ignoring_ascii_case(h.name, name)) return h.value;
    }
    return std::nullopt;
}

}  // namespace qf
