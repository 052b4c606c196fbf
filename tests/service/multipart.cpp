/*
 * Turns a multipart/form-data content type into its boundary and a body into its parts. The caller
 * first takes the boundary from the header, then hands it with the body to the parser, which walks
 * from delimiter to delimiter and uses the same small header reader for each part's name and file
 * name. Nothing is shared between calls, and the parts own copies of their bytes.
 */
#include "service/multipart.hpp"

#include <algorithm>
#include <cctype>

namespace qf::test {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of `param` in a header value such as: form-data; name="audio"; filename="a.opus"
std::optional<std::string> header_param(std::string_view value, std::string_view param) {
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::size_t semi = value.find(';', pos);
        std::string_view piece = trim(value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
        pos = semi == std::string_view::npos ? value.size() : semi + 1;
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        if (lower(trim(piece.substr(0, eq))) != lower(param)) continue;
        std::string_view v = trim(piece.substr(eq + 1));
        // The quotes go only as a pair, so a value of one lone quote character stays as it is.
        // Backslash escapes inside the quotes are kept unchanged.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    std::size_t semi = content_type.find(';');
    if (semi == std::string_view::npos || lower(trim(content_type.substr(0, semi))) != "multipart/form-data") {
        return std::nullopt;
    }
    return header_param(content_type.substr(semi + 1), "boundary");
}

std::vector<FormPart> parse_multipart(std::string_view body, std::string_view boundary, bool* complete) {
    std::vector<FormPart> parts;
    if (complete) *complete = false;
    const std::string delimiter = "--" + std::string(boundary);
    std::size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return parts;
    // From here pos stands just behind a delimiter. With the boundary XY the delimiter is --XY:
    // two more dashes there close the body, a line break opens a part, and anything else ends the
    // parse with the parts gathered so far.
    std::size_t pos = at + delimiter.size();
    for (;;) {
        if (body.substr(pos, 2) == "--") {
            if (complete) *complete = true;
            return parts;
        }
        if (body.substr(pos, 2) != "\r\n") return parts;
        pos += 2;
        std::size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return parts;
        FormPart part;
        std::string_view head = body.substr(pos, head_end - pos);
        std::size_t line_start = 0;
        while (line_start <= head.size()) {
            std::size_t line_end = head.find("\r\n", line_start);
            std::string_view line = head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                              : line_end - line_start);
            std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name = lower(trim(line.substr(0, colon)));
                std::string_view value = trim(line.substr(colon + 1));
                if (name == "content-disposition") {
                    part.name = header_param(value, "name").value_or("");
                    part.file_name = header_param(value, "filename");
                } else if (name == "content-type") {
                    part.content_type = std::string(value);
                }
            }
            if (line_end == std::string_view::npos) break;
            line_start = line_end + 2;
        }
        std::size_t data_start = head_end + 4;
        // The line break before a delimiter belongs to the delimiter, so it is searched for with
        // it and left out of the data. Data that itself ends in a line break keeps its own.
        std::size_t next = body.find("\r\n" + delimiter, data_start);
        // A part with no delimiter after it was cut short, so it is dropped, and complete stays
        // false.
        if (next == std::string_view::npos) return parts;
        part.data = std::string(body.substr(data_start, next - data_start));
        parts.push_back(std::move(part));
        // Skips the two bytes of the line break and the delimiter, which restores the rule for pos
        // at the top of the loop.
        pos = next + 2 + delimiter.size();
    }
}

}  // namespace qf::test
