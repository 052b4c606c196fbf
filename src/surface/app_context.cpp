/*
 * Builds the application's context and answers page requests from the compressed assets embedded
 * in the program. A request is resolved to a table entry, decompressed and typed by the entry's
 * extension. For an HTML page the configured policy is then split into directives, extended with
 * nonces and script hashes, and joined again. The page text and its policy are changed together,
 * because a nonce works only when both carry the same value. The context points to the asset table
 * and the page source refers to the context, so each must outlive its user.
 */
#include "surface/app_context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/build_config.hpp"
#include "base/crypto.hpp"

namespace qf {

const AssetEntry* AssetTable::find(std::string_view key) const {
    // The binary search needs the entries sorted by key in plain byte order. It yields the first
    // entry not less than the key, which may be the next larger one, hence the equality test.
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == entries.end() || it->key != key) return nullptr;
    return &*it;
}

std::span<const CspHash> AssetTable::hashes_of_page(std::string_view key) const {
    for (const auto& page : page_hashes) {
        if (page.page_key == key) return page.hashes;
    }
    // A page without an entry gets no hashes, which is not an error.
    return {};
}

namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
    // A leading zero is refused unless it is the whole number: "0" passes and "01" does not.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops quietly at the first non-digit and reports overflow as an error, so both
    // the error and the end position are checked; "3x" fails on the latter.
    return ec == std::errc() && end == text.data() + text.size();
}

bool valid_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    // The "<=" lets a trailing dot be seen: in "rc." the second round starts at 3, the text's
    // length, finds an empty part and fails. For "rc" the next start is 3, past the length of 2,
    // and the loop ends.
    while (start <= text.size()) {
        std::size_t end = std::min(text.find('.', start), text.size());
        std::string_view part = text.substr(start, end - start);
        if (part.empty()) return false;
        for (char c : part) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        }
        start = end + 1;
    }
    return true;
}

// Inflates one complete Brotli stream in steps of up to 16 KiB. The state is released before the
// result is judged, so both outcomes free it.
Result<std::string> brotli_decompress(std::string_view stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return fail("out of memory");
    std::string out;
    std::size_t available_in = stream.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buffer[16384];
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder lowers available_out by what it wrote, so the difference is the number of
        // valid bytes in the buffer.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // A truncated stream leaves the loop asking for more input and fails here, as do bytes left
    // over after the end of the stream.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return fail("corrupt embedded asset");
    return out;
}

std::string_view content_type_of(std::string_view key) {
    struct Type {
        std::string_view extension, type;
    };
    static constexpr Type TYPES[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".ico", "image/x-icon"},
    };
    for (const auto& t : TYPES) {
        if (key.ends_with(t.extension)) return t.type;
    }
    return "application/octet-stream";
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// Splits at semicolons, then at blanks; the first word of a part is the directive's name and the
// rest are its sources. Empty parts, such as one after a final semicolon, are dropped. Names keep
// their letter case, and later lookups compare them exactly.
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = std::min(policy.find(';', start), policy.size());
        auto words = split_blanks(policy.substr(start, end - start));
        if (!words.empty()) {
            Directive d{words.front(), {}};
            d.sources.assign(words.begin() + 1, words.end());
            out.push_back(std::move(d));
        }
        start = end + 1;
    }
    return out;
}

std::string join_policy(const std::vector<Directive>& directives) {
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

// The nonce is a random 64-bit number written in decimal digits, so it needs no escaping in the
// page or the policy.
Result<std::string> fresh_nonce() {
    std::uint64_t value = 0;
    TRY(random_bytes(&value, sizeof value));
    return std::to_string(value);
}

// Replaces every placeholder by a fresh nonce and adds the nonces and hashes to the
// directive, which is made (with 'self') when the page needs it.
Status add_sources(std::string& page, std::vector<Directive>& directives, std::string_view directive_name,
                   std::string_view placeholder, const std::vector<std::string_view>& hashes) {
    std::vector<std::string> nonces;
    for (std::size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
        auto nonce = TRY(fresh_nonce());
        page.replace(at, placeholder.size(), nonce);
        // The search resumes behind the inserted nonce, so inserted text is not scanned again.
        at += nonce.size();
        nonces.push_back(std::move(nonce));
    }
    // With nothing to add the directive stays as configured. This matters for styles: browsers
    // ignore 'unsafe-inline' once a nonce or hash stands beside it.
    if (nonces.empty() && hashes.empty()) return {};
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == directive_name; });
    // A directive of its own replaces default-src for that kind of content. The configured policy
    // has no script-src, so one is made here, and 'self' below keeps the program's own script
    // files loadable.
    if (it == directives.end()) {
        directives.push_back({std::string(directive_name), {}});
        // push_back may move the vector's storage, so the iterator is taken anew.
        it = directives.end() - 1;
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
        it->sources.insert(it->sources.begin(), "'self'");
    }
    for (const auto& n : nonces) it->sources.push_back("'nonce-" + n + "'");
    for (auto h : hashes) it->sources.emplace_back(h);
    return {};
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    std::string_view rest = text;
    // Build metadata is cut off first because it may contain a dash: in "1.0.0+a-b" a search for
    // the dash first would find a pre-release that is not there. For "2.1.0-rc.1+build.5" this
    // leaves "2.1.0-rc.1", and the next step leaves "2.1.0".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(rest.substr(plus + 1))) return fail("invalid build metadata in " + std::string(text));
        v.build_metadata = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        if (!valid_identifiers(rest.substr(dash + 1))) return fail("invalid pre-release in " + std::string(text));
        v.pre_release = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        std::size_t end = i < 2 ? rest.find('.') : rest.size();
        if (end == std::string_view::npos || !parse_number(rest.substr(0, end), *parts[i])) {
            return fail("invalid version " + std::string(text));
        }
        rest = i < 2 ? rest.substr(end + 1) : std::string_view();
    }
    return v;
}

AppContext generate_context(const AssetTable& assets) {
    AppContext context;
    context.config.product_name = build::PRODUCT_NAME;
    context.config.version = build::VERSION;
    context.config.identifier = build::IDENTIFIER;
    context.package.name = build::PRODUCT_NAME;
    // The version is a constant of the build; a text that does not parse is caught by the tests.
    if (auto version = parse_semantic_version(context.config.version)) context.package.version = *version;
    context.default_window_icon = {256, 256, window_icon_rgba_256()};
    context.assets = &assets;
    return context;
}

Result<PageResponse> serve_asset(const AppContext& context, std::string_view path) {
    const AssetTable& assets = *context.assets;
    const AssetEntry* entry = assets.find(path);
    // Each lookup runs only when the ones before it found nothing, so an exact key wins. With an
    // index page in the table an unknown path gets that page, not an error.
    if (!entry) entry = assets.find(std::string(path) + ".html");
    if (!entry) entry = assets.find(std::string(path) + "/index.html");
    if (!entry) entry = assets.find("/index.html");
    if (!entry) return fail("no page for " + std::string(path));

    auto body = TRY(brotli_decompress(entry->brotli));
    // Key and content type come from the entry found, not the path asked for, so a fallback page
    // is labelled as HTML even for a request ending in ".js".
    PageResponse response{std::string(entry->key), std::string(content_type_of(entry->key)), std::move(body),
                          std::nullopt};
    const std::string& policy = context.config.content_security_policy;
    if (!entry->key.ends_with(".html") || policy.empty()) return response;

    std::vector<std::string_view> script_hashes, style_hashes;
    auto collect = [&](std::span<const CspHash> hashes) {
        for (const auto& h : hashes) (h.kind == CspHashKind::Script ? script_hashes : style_hashes).push_back(h.source);
    };
    // Hashes of script files go to every page and those of inline scripts only to their own. The
    // collected views point into the asset table.
    collect(assets.script_file_hashes);
    collect(assets.hashes_of_page(entry->key));

    // Parsed anew for each response, since the directives receive nonces that belong to this
    // response alone.
    auto directives = parse_policy(policy);
    if (context.config.add_script_nonces_and_hashes) {
        TRY(add_sources(response.body, directives, "script-src", SCRIPT_NONCE_PLACEHOLDER, script_hashes));
    }
    if (context.config.add_style_nonces_and_hashes) {
        TRY(add_sources(response.body, directives, "style-src", STYLE_NONCE_PLACEHOLDER, style_hashes));
    }
    response.content_security_policy = join_policy(directives);
    return response;
}

PageSource page_source(const AppContext& context) {
    return [&context](std::string_view path) { return serve_asset(context, path); };
}

}  // namespace qf
