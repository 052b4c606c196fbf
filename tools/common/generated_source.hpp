#pragma once
// What the build tools share: reading their inputs, writing a generated file only when its
// bytes change (so nothing that depends on it rebuilds), and bytes as a C string literal.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace qf::tools {

inline bool read_whole_file(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Leaves an identical file alone: its timestamp stays, so nothing recompiles.
inline bool write_if_changed(const std::filesystem::path& path, std::string_view bytes) {
    std::string old;
    if (read_whole_file(path, old) && old == bytes) return true;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    return static_cast<bool>(file);
}

// Every byte as a three-digit octal escape (so no escape runs into the next character),
// 32 to a line.
inline std::string c_string_literal(std::string_view bytes) {
    std::string out = "\"";
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\%03o", c);
        out += escaped;
        if (++column == 32) {
            out += "\"\n    \"";
            column = 0;
        }
    }
    return out + "\"";
}

}  // namespace qf::tools
