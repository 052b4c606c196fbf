#pragma once
// A reader of multipart/form-data bodies, as the service reads uploads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::test {

struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;
    bool operator==(const FormPart&) const = default;
};

// The boundary parameter of a "multipart/form-data; boundary=..." content type.
[[nodiscard]] std::optional<std::string> multipart_boundary(std::string_view content_type);

// The complete parts of a body, in order. A body cut short gives the parts that ended before
// the cut; `complete` says whether the closing delimiter was seen.
[[nodiscard]] std::vector<FormPart> parse_multipart(std::string_view body, std::string_view boundary,
                                                    bool* complete = nullptr);

}  // namespace qf::test
