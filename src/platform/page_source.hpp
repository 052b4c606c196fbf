#pragma once
// Where a window host gets the program's pages from: one answer per request path of the
// pages' own origin. The application builds the source from its embedded assets.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qf {

struct PageResponse {
    std::string path;  // the entry that answered, e.g. "/settings.html" for "/settings"
    std::string content_type;
    std::string body;
    std::optional<std::string> content_security_policy;  // sent as that header when present
};

// Answers a path ("/index.html", "/settings"), without query or fragment. Called from the
// host's own threads, possibly at once for several requests.
using PageSource = std::function<Result<PageResponse>(std::string_view path)>;

}  // namespace qf
