// Renders the application icon from its shape source into the PNG files of the
// packaging, the raw 256 x 256 RGBA of the default window icon, and a C++ source that
// embeds the raw pixels and the 256 x 256 PNG.
// Usage: draw_icon SOURCE.icon OUT_DIR OUTPUT.cpp

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/generated_source.hpp"

namespace fs = std::filesystem;
using namespace qf::tools;

namespace {

struct Color {
    double r = 0, g = 0, b = 0;
};

struct Shape {
    enum Kind { RoundRect, Polygon, Line, Circle } kind = RoundRect;
    Color color;
    std::vector<double> numbers;  // the shape's geometry, in canvas units
};

constexpr double CANVAS = 256.0;

bool parse_color(const std::string& text, Color& out) {
    if (text.size() != 7 || text[0] != '#') return false;
    unsigned value = 0;
    if (std::sscanf(text.c_str() + 1, "%06x", &value) != 1) return false;
    out = {((value >> 16) & 0xff) / 255.0, ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0};
    return true;
}

bool parse_source(const std::string& text, std::vector<Shape>& shapes, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (auto first = line.find_first_not_of(" \t"); first == std::string::npos || line[first] == '#') {
            continue;  // blank or a comment
        }
        std::istringstream words(line);
        std::string kind;
        if (!(words >> kind)) continue;
        Shape shape;
        std::string color, word;
        auto fail = [&] {
            error = "line " + std::to_string(number) + ": cannot read \"" + line + "\"";
            return false;
        };
        if (kind == "round-rect") {
            shape.kind = Shape::RoundRect;
            double v;
            for (int i = 0; i < 5; ++i) {
                if (!(words >> v)) return fail();
                shape.numbers.push_back(v);
            }
            if (!(words >> color)) return fail();
        } else if (kind == "polygon") {
            shape.kind = Shape::Polygon;
            if (!(words >> color)) return fail();
            while (words >> word) {
                double x, y;
                if (std::sscanf(word.c_str(), "%lf,%lf", &x, &y) != 2) return fail();
                shape.numbers.push_back(x);
                shape.numbers.push_back(y);
            }
            if (shape.numbers.size() < 6) return fail();
        } else if (kind == "line") {
            shape.kind = Shape::Line;
            double v;
            if (!(words >> v)) return fail();
            shape.numbers.push_back(v);
            if (!(words >> color)) return fail();
            for (int i = 0; i < 4; ++i) {
                if (!(words >> v)) return fail();
                shape.numbers.push_back(v);
            }
        } else if (kind == "circle") {
            shape.kind = Shape::Circle;
            double v;
            for (int i = 0; i < 3; ++i) {
                if (!(words >> v)) return fail();
                shape.numbers.push_back(v);
            }
            if (!(words >> color)) return fail();
        } else {
            return fail();
        }
        if (!parse_color(color, shape.color)) return fail();
        shapes.push_back(std::move(shape));
    }
    return true;
}

bool inside(const Shape& s, double x, double y) {
    const auto& n = s.numbers;
    switch (s.kind) {
        case Shape::RoundRect: {
            double left = n[0], top = n[1], right = n[2], bottom = n[3], r = n[4];
            if (x < left || x > right || y < top || y > bottom) return false;
            double cx = std::clamp(x, left + r, right - r), cy = std::clamp(y, top + r, bottom - r);
            return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
        }
        case Shape::Polygon: {
            bool in = false;
            std::size_t count = n.size() / 2;
            for (std::size_t i = 0, j = count - 1; i < count; j = i++) {
                double xi = n[2 * i], yi = n[2 * i + 1], xj = n[2 * j], yj = n[2 * j + 1];
                if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
            }
            return in;
        }
        case Shape::Line: {
            double half = n[0] / 2, x1 = n[1], y1 = n[2], x2 = n[3], y2 = n[4];
            double dx = x2 - x1, dy = y2 - y1, length2 = dx * dx + dy * dy;
            double t = length2 > 0 ? std::clamp(((x - x1) * dx + (y - y1) * dy) / length2, 0.0, 1.0) : 0.0;
            double px = x1 + t * dx - x, py = y1 + t * dy - y;
            return px * px + py * py <= half * half;
        }
        case Shape::Circle:
            return (x - n[0]) * (x - n[0]) + (y - n[1]) * (y - n[1]) <= n[2] * n[2];
    }
    return false;
}

// Straight (not premultiplied) RGBA, rows from the top.
std::vector<std::uint8_t> render(const std::vector<Shape>& shapes, int size) {
    constexpr int SUB = 6;  // samples per pixel along each axis
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
    double scale = CANVAS / size;
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0, a = 0;  // premultiplied
            for (const auto& shape : shapes) {
                int hits = 0;
                for (int sy = 0; sy < SUB; ++sy) {
                    for (int sx = 0; sx < SUB; ++sx) {
                        double x = (px + (sx + 0.5) / SUB) * scale, y = (py + (sy + 0.5) / SUB) * scale;
                        hits += inside(shape, x, y);
                    }
                }
                double c = static_cast<double>(hits) / (SUB * SUB);
                r = r * (1 - c) + shape.color.r * c;
                g = g * (1 - c) + shape.color.g * c;
                b = b * (1 - c) + shape.color.b * c;
                a = a * (1 - c) + c;
            }
            auto channel = [&](double premultiplied) {
                double v = a > 0 ? premultiplied / a : 0;
                return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
            };
            std::uint8_t* p = &out[(static_cast<std::size_t>(py) * size + px) * 4];
            p[0] = channel(r);
            p[1] = channel(g);
            p[2] = channel(b);
            p[3] = static_cast<std::uint8_t>(std::lround(a * 255));
        }
    }
    return out;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
    static const auto TABLE = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = TABLE[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    put32(png, crc32(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// A PNG whose image data is a zlib stream of stored (uncompressed) blocks: no codec needed.
std::string encode_png(const std::vector<std::uint8_t>& rgba, int size) {
    std::string raw;
    for (int y = 0; y < size; ++y) {
        raw += '\0';  // filter: none
        raw.append(reinterpret_cast<const char*>(&rgba[static_cast<std::size_t>(y) * size * 4]),
                   static_cast<std::size_t>(size) * 4);
    }
    std::string zlib = "\x78\x01";
    for (std::size_t at = 0; at < raw.size() || at == 0;) {
        std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        bool last = at + n == raw.size();
        zlib += static_cast<char>(last ? 1 : 0);
        zlib += static_cast<char>(n & 0xff);
        zlib += static_cast<char>(n >> 8);
        zlib += static_cast<char>(~n & 0xff);
        zlib += static_cast<char>((~n >> 8) & 0xff);
        zlib.append(raw, at, n);
        at += n;
        if (last) break;
    }
    std::uint32_t s1 = 1, s2 = 0;
    for (unsigned char c : raw) {
        s1 = (s1 + c) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    put32(zlib, (s2 << 16) | s1);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, static_cast<std::uint32_t>(size));
    put32(header, static_cast<std::uint32_t>(size));
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib);
    chunk(png, "IEND", "");
    return png;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: draw_icon SOURCE.icon OUT_DIR OUTPUT.cpp\n");
        return 2;
    }
    std::string source;
    std::vector<Shape> shapes;
    std::string error;
    if (!read_whole_file(argv[1], source) || !parse_source(source, shapes, error)) {
        std::fprintf(stderr, "draw_icon: %s: %s\n", argv[1], error.empty() ? "cannot read" : error.c_str());
        return 1;
    }
    fs::path out_dir = argv[2];
    fs::create_directories(out_dir);

    struct Output {
        const char* name;
        int size;
    };
    const Output outputs[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 512}};
    for (const auto& o : outputs) {
        if (!write_if_changed(out_dir / o.name, encode_png(render(shapes, o.size), o.size))) {
            std::fprintf(stderr, "draw_icon: cannot write %s\n", o.name);
            return 1;
        }
    }
    auto pixels = render(shapes, 256);
    std::string rgba(pixels.begin(), pixels.end());
    std::string png = encode_png(pixels, 256);
    if (!write_if_changed(out_dir / "icon-256x256.rgba", rgba)) return 1;

    std::string cpp = "// Generated by draw_icon from icons/quillfen.icon; do not edit.\n"
                      "#include \"surface/app_context.hpp\"\n\nnamespace qf {\nnamespace {\n"
                      "constexpr char RGBA[] =\n    " +
                      c_string_literal(rgba) + ";\nconstexpr char PNG[] =\n    " + c_string_literal(png) +
                      ";\n}  // namespace\n\n"
                      "std::string_view window_icon_rgba_256() { return {RGBA, sizeof RGBA - 1}; }\n"
                      "std::string_view window_icon_png_256() { return {PNG, sizeof PNG - 1}; }\n\n"
                      "}  // namespace qf\n";
    return write_if_changed(argv[3], cpp) ? 0 : 1;
}
