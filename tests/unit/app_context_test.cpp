/*
 * Checks how serve_asset turns a request path into a page: it picks an entry of the asset table,
 * unpacks its Brotli data, puts fresh nonces in place of the placeholders and builds the
 * Content-Security-Policy that goes with them. The tests use either the embedded pages or a small
 * table made on the spot. A context points to its table and does not copy it, so the table has to
 * outlive the context. Expected hashes are computed from the served bodies, which ties the policy
 * to the bytes a browser would receive. The remaining tests cover version parsing, the generated
 * configuration and the window icon.
 */
#include "surface/app_context.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "surface/page_scan.hpp"
#include "base/crypto.hpp"

namespace qf {
namespace {

// Builds a CSP hash source; the single quotes are part of the syntax. The raw digest bytes are
// encoded, not their hexadecimal text.
std::string policy_hash(std::string_view bytes) {
    auto digest = sha256(bytes);
    return "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
           "'";
}

// Splits a policy at "; " and takes the first word of each part as the name: "default-src 'self';
// style-src 'self' 'unsafe-inline'" gives two names, with one and two sources. The sources keep
// their order, so tests can compare it.
std::map<std::string, std::vector<std::string>> directives_of(const std::string& policy) {
    std::map<std::string, std::vector<std::string>> out;
    std::size_t start = 0;
    while (start < policy.size()) {
        // find returns npos for the last directive, and min turns that into the end of the text.
        std::size_t end = std::min(policy.find("; ", start), policy.size());
        std::istringstream words(policy.substr(start, end - start));
        std::string name, source;
        words >> name;
        // Browsers ignore a repeated directive, so sources in the second one would have no effect.
        // In this map they would be appended to the first and look valid.
        EXPECT_FALSE(out.contains(name)) << "directive twice: " << name;
        auto& sources = out[name];
        while (words >> source) sources.push_back(source);
        // After the last directive this lands past the end, which stops the loop before another
        // substr.
        start = end + 2;
    }
    return out;
}

// Takes the first style element only; a page without one yields an empty string.
std::string nonce_of_style(const std::string& page) {
    for (const auto& element : find_raw_text_elements(page)) {
        if (element.name == "style") return element.attributes.at("nonce");
    }
    return {};
}

// GoogleTest builds a new fixture for each test, so a context changed by one test is not seen by
// the next.
class Served : public ::testing::Test {
protected:
    AppContext context = generate_context(embedded_page_assets());

    PageResponse serve(std::string_view path) {
        auto response = serve_asset(context, path);
        // The ASSERT macros return without a value and so cannot be used here. After a failure the
        // caller goes on with an empty response.
        EXPECT_TRUE(response.has_value()) << path;
        return response.value_or(PageResponse{});
    }
};

TEST_F(Served, PathsFallBackToTheirPageAndElseToTheHud) {
    struct Case {
        std::string_view path, key;
    };
    // The lookup tries the path as it stands, then with ".html" added, so "/settings" finds
    // "/settings.html". Everything else gets the main page. Case counts and a trailing slash is
    // not trimmed, hence "/Settings" and "/settings.html/" fall back too.
    const Case cases[] = {
        {"/index.html", "/index.html"},   {"/settings", "/settings.html"}, {"/signin.html", "/signin.html"},
        {"/waveform.js", "/waveform.js"}, {"/favicon.ico", "/index.html"}, {"/", "/index.html"},
        {"", "/index.html"},              {"/Settings", "/index.html"},    {"/settings.html/", "/index.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(serve(c.path).path, c.key) << c.path;
}

TEST_F(Served, TheHudPageCarriesItsPolicyWithEveryScriptHashAndAFreshStyleNonce) {
    auto page = serve("/index.html");
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    ASSERT_TRUE(page.content_security_policy.has_value());
    auto policy = directives_of(*page.content_security_policy);

    std::vector<std::string> script_src = {"'self'"};
    // The policy lists the hashes of all four script files, though this page loads only
    // waveform.js. The list follows the order of the table and is compared as a vector, so the
    // order here matters.
    for (std::string_view file : {"/language-names.js", "/promotion.js", "/report.js", "/waveform.js"}) {
        script_src.push_back(policy_hash(serve(file).body));
    }
    auto inline_code = inline_scripts(page.body);
    ASSERT_EQ(inline_code.size(), 1u);
    // The hash is taken from the page as served, because a browser hashes the inline text it
    // receives.
    script_src.push_back(policy_hash(inline_code[0]));
    EXPECT_EQ(policy["script-src"], script_src);

    std::string nonce = nonce_of_style(page.body);
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9]{1,20}"))) << nonce;
    // Browsers that know nonces ignore 'unsafe-inline' once a nonce is listed, so the nonce
    // decides which inline styles apply.
    EXPECT_EQ(policy["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + nonce + "'"}));
    EXPECT_EQ(policy["default-src"], std::vector<std::string>{"'self'"});
    // Catches extra directives. A missing one has already failed above, where operator[] would
    // have added it with no sources.
    EXPECT_EQ(policy.size(), 3u);
    EXPECT_EQ(page.body.find("{{quillfen-"), std::string::npos);
}

TEST_F(Served, EveryLoadDrawsItsOwnNonce) {
    std::set<std::string> nonces;
    // The main page is loaded twice to show that a nonce belongs to one load and not to one page.
    for (std::string_view path : {"/index.html", "/index.html", "/settings.html", "/signin.html"}) {
        auto page = serve(path);
        std::string nonce = nonce_of_style(page.body);
        EXPECT_NE(page.content_security_policy->find("'nonce-" + nonce + "'"), std::string::npos) << path;
        nonces.insert(nonce);
    }
    EXPECT_EQ(nonces.size(), 4u);
}

TEST_F(Served, ScriptsGoOutUnchangedWithoutAPolicy) {
    auto script = serve("/waveform.js");
    EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
    EXPECT_FALSE(script.content_security_policy.has_value());
    EXPECT_NE(script.body.find("VoiceWaveform"), std::string::npos);
}

// The structure the serving relies on: one inline script, one style element with the
// style-nonce placeholder, no script-nonce placeholder, and the scripts each page loads.
TEST_F(Served, PagesKeepTheirStructure) {
    // Maps each page to the src values of its scripts in document order.
    const std::map<std::string, std::vector<std::string>> loads = {
        {"/index.html", {"waveform.js"}},
        {"/settings.html", {"promotion.js", "report.js", "language-names.js"}},
        {"/signin.html", {}},
    };
    std::vector<std::string> keys;
    for (const auto& entry : embedded_page_assets().entries) keys.emplace_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"/index.html", "/language-names.js", "/promotion.js", "/report.js",
                                              "/settings.html", "/signin.html", "/waveform.js"}));
    EXPECT_EQ(embedded_page_assets().script_file_hashes.size(), 4u);

    for (const auto& [key, scripts] : loads) {
        // The context has its default configuration, so the nonces are already filled in here.
        // That does not affect the element counts and src values checked below.
        auto page = serve_asset(context, key);
        ASSERT_TRUE(page.has_value());
        // The stored text, before the host replaces placeholders.
        std::string stored = page->body;
        int styles = 0, inline_count = 0;
        std::vector<std::string> sources;
        auto raw = find_raw_text_elements(stored);
        for (const auto& element : raw) {
            if (element.name == "style") ++styles;
            if (element.name == "script" && element.attributes.contains("src")) sources.push_back(element.attributes.at("src"));
            if (element.name == "script" && !element.attributes.contains("src")) ++inline_count;
        }
        EXPECT_EQ(styles, 1) << key;
        EXPECT_EQ(inline_count, 1) << key;
        EXPECT_EQ(sources, scripts) << key;
        // The table holds one hash for the one inline script counted above.
        EXPECT_EQ(embedded_page_assets().hashes_of_page(key).size(), 1u) << key;
    }
}

TEST(StoredPages, HoldTheStyleNoncePlaceholderAndNoScriptNonce) {
    AppContext context = generate_context(embedded_page_assets());
    // With both switches off, serve_asset leaves the placeholders in the text, which makes the
    // stored form visible.
    context.config.add_style_nonces_and_hashes = false;
    context.config.add_script_nonces_and_hashes = false;
    for (const auto& entry : embedded_page_assets().entries) {
        auto stored = serve_asset(context, entry.key);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->body.find(SCRIPT_NONCE_PLACEHOLDER), std::string::npos) << entry.key;
        if (!entry.key.ends_with(".html")) {
            EXPECT_EQ(stored->body.find(STYLE_NONCE_PLACEHOLDER), std::string::npos) << entry.key;
            continue;
        }
        // Looks only at the nonce of the style elements; PagesKeepTheirStructure checks how many
        // there are.
        for (const auto& element : find_raw_text_elements(stored->body)) {
            if (element.name == "style") {
                EXPECT_EQ(element.attributes.at("nonce"), STYLE_NONCE_PLACEHOLDER);
            }
        }
    }
}

// A table of one page, to see the policy built for placeholders the real pages do not use.
struct OnePage {
    // The table refers to the entries array inside this object, so the object must stay in place
    // and alive while a context uses the table.
    explicit OnePage(std::string page) {
        // size goes in as the room available and comes back as the length written; the second
        // resize cuts the buffer to that length before the entry is made from it.
        std::size_t size = BrotliEncoderMaxCompressedSize(page.size()) + 64;
        compressed.resize(size);
        EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                                          reinterpret_cast<const std::uint8_t*>(page.data()), &size,
                                          reinterpret_cast<std::uint8_t*>(compressed.data())));
        compressed.resize(size);
        entries[0] = {"/index.html", compressed};
        table.entries = entries;
    }
    std::string compressed;
    AssetEntry entries[1];
    AssetTable table;
};

TEST(ServedPolicy, EveryPlaceholderGetsItsOwnNonceAndMissingDirectivesAreMade) {
    OnePage one("<style nonce='{{quillfen-style-nonce}}'></style><style nonce='{{quillfen-style-nonce}}'></style>"
                "<script nonce='{{quillfen-script-nonce}}'>x()</script>");
    AppContext context = generate_context(one.table);
    // The doubled semicolon and the extra spaces are deliberate: the rebuilt policy has to drop
    // the empty directive and leave single spaces.
    context.config.content_security_policy = "default-src 'none';;  img-src  data: ";
    auto page = serve_asset(context, "/anything");
    ASSERT_TRUE(page.has_value());

    std::vector<std::string> nonces;
    for (const auto& element : find_raw_text_elements(page->body)) nonces.push_back(element.attributes.at("nonce"));
    ASSERT_EQ(nonces.size(), 3u);
    EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), 3u);
    // The directives come out sorted by name. The two that were missing start from 'self', not
    // from the 'none' of default-src, and their nonces follow document order: two styles, then the
    // script.
    EXPECT_EQ(*page->content_security_policy,
              "default-src 'none'; img-src data:; script-src 'self' 'nonce-" + nonces[2] + "'; style-src 'self' 'nonce-" +
                  nonces[0] + "' 'nonce-" + nonces[1] + "'");
}

TEST(ServedPolicy, APageWithoutPlaceholdersOrHashesKeepsThePolicyAsConfigured) {
    OnePage one("<p>plain</p>");
    AppContext context = generate_context(one.table);
    auto page = serve_asset(context, "/index.html");
    ASSERT_TRUE(page.has_value());
    // With nothing to add, no script-src is made, and scripts remain governed by default-src.
    EXPECT_EQ(*page->content_security_policy, "default-src 'self'; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(page->body, "<p>plain</p>");
}

TEST(ServedPolicy, ACorruptEntryIsAnErrorNotAPage) {
    AssetEntry entries[] = {{"/index.html", "not a brotli stream"}};
    AssetTable table;
    table.entries = entries;
    // The key is found, so the failure comes from unpacking the data.
    EXPECT_FALSE(serve_asset(generate_context(table), "/index.html").has_value());
}

TEST(SemanticVersion, ParsesReleasesAndRefusesTheRest) {
    struct Case {
        std::string_view text;
        std::optional<SemanticVersion> version;
    };
    // A hyphen after the plus belongs to the build part: "10.20.30-rc.1+build-5.x" splits into
    // "rc.1" and "build-5.x". Leading zeros, empty identifiers and a count of numbers other than
    // three are refused.
    const Case cases[] = {
        {"1.0.4", SemanticVersion{1, 0, 4, "", ""}},
        {"10.20.30-rc.1+build-5.x", SemanticVersion{10, 20, 30, "rc.1", "build-5.x"}},
        {"0.0.0", SemanticVersion{}},
        {"1.0", std::nullopt},
        {"1.0.4.5", std::nullopt},
        {"01.0.4", std::nullopt},
        {"1..4", std::nullopt},
        {"1.0.4-", std::nullopt},
        {"1.0.4+", std::nullopt},
        {"1.0.4-a..b", std::nullopt},
        {"v1.0.4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_semantic_version(c.text);
        EXPECT_EQ(parsed.has_value(), c.version.has_value()) << c.text;
        // The line above reports a difference in presence; the values can be compared only when
        // both exist.
        if (parsed && c.version) {
            EXPECT_EQ(*parsed, *c.version) << c.text;
        }
    }
}

TEST(GenerateContext, DescribesTheProgram) {
    AppContext context = generate_context(embedded_page_assets());
    EXPECT_EQ(context.config.product_name, "Quillfen");
    EXPECT_EQ(context.config.identifier, "com.quillfen.desktop");
    EXPECT_EQ(context.package.version, (SemanticVersion{1, 0, 4, "", ""}));
    EXPECT_EQ(context.config.content_security_policy, "default-src 'self'; style-src 'self' 'unsafe-inline'");
    EXPECT_TRUE(context.access.allowed_commands.empty());
    // Compares addresses: the context must refer to the shared table and not to a copy.
    EXPECT_EQ(context.assets, &embedded_page_assets());
}

TEST(WindowIcon, IsALightGlyphOnADarkRoundedSquare) {
    AppContext context = generate_context(embedded_page_assets());
    const auto& icon = context.default_window_icon;
    ASSERT_EQ(icon.width, 256u);
    ASSERT_EQ(icon.height, 256u);
    // 256 × 256 pixels of 4 bytes each.
    ASSERT_EQ(icon.rgba.size(), 262144u);
    auto pixel = [&](int x, int y) {
        // Rows follow one another from y = 0, so pixel (150, 110) starts at byte (110 × 256 + 150)
        // × 4 = 113,240. Reading as unsigned char keeps 255 from turning into -1 where char is
        // signed.
        const auto* p = reinterpret_cast<const unsigned char*>(icon.rgba.data()) + (y * 256 + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // Alpha must be 0 in the corners; (12, 12) lies within the image but still outside the rounded
    // edge.
    for (auto [x, y] : {std::pair{0, 0}, {255, 0}, {0, 255}, {255, 255}, {12, 12}}) EXPECT_EQ(pixel(x, y)[3], 0);
    for (auto [x, y] : {std::pair{128, 200}, {40, 128}, {200, 200}}) {
        auto p = pixel(x, y);
        EXPECT_EQ(p[3], 255);
        // The sum allows an average below 64 per colour channel, while the glyph further down
        // needs more than 200.
        EXPECT_LT(p[0] + p[1] + p[2], 3 * 64);
    }
    auto glyph = pixel(150, 110);
    EXPECT_EQ(glyph[3], 255);
    EXPECT_GT(glyph[0] + glyph[1] + glyph[2], 3 * 200);
    // These eight bytes are the PNG signature.
    EXPECT_TRUE(window_icon_png_256().starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
}  // namespace qf
