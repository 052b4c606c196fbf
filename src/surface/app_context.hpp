#pragma once
// The application's generated configuration: everything the window host needs to know
// about the program, fixed at build time. Nothing here is read from disk, the environment
// or the user.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/page_source.hpp"

namespace qf {

// A source ready for a policy directive: "'sha256-" + Base64 of a SHA-256 digest + "'".
enum class CspHashKind { Script, Style };
struct CspHash {
    CspHashKind kind = CspHashKind::Script;
    std::string_view source;
};

struct AssetEntry {
    std::string_view key;     // "/" + the file's path under the pages folder
    std::string_view brotli;  // the file's bytes as one Brotli stream
};

struct PageHashes {
    std::string_view page_key;
    std::span<const CspHash> hashes;  // one per inline script of the page
};

// The pages and scripts, compressed, with the hashes of their scripts. Constant data
// generated from the pages folder at build time; entries are sorted by key.
struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const CspHash> script_file_hashes;
    std::span<const PageHashes> page_hashes;

    [[nodiscard]] const AssetEntry* find(std::string_view key) const;
    [[nodiscard]] std::span<const CspHash> hashes_of_page(std::string_view key) const;
};

// The table generated from pages/.
[[nodiscard]] const AssetTable& embedded_page_assets();

// The placeholders a page writes where the host puts a fresh nonce.
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "{{quillfen-script-nonce}}";
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "{{quillfen-style-nonce}}";

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;     // "" when none
    std::string build_metadata;  // "" when none
    bool operator==(const SemanticVersion&) const = default;
};

// "1.0.4", "2.1.0-rc.1+build.5"; fails on anything else.
[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct ConfigRecord {
    std::string product_name = "Quillfen";
    std::string version = "1.0.4";
    std::string identifier = "com.quillfen.desktop";
    // Windows and a tray icon are all made at run time; none is declared here.
    bool global_script_interface = true;
    std::string content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'";
    std::optional<std::string> development_content_security_policy;  // none
    bool add_script_nonces_and_hashes = true;
    bool add_style_nonces_and_hashes = true;
    bool freeze_prototypes = false;
    bool local_file_access = false;
    std::vector<std::string> local_file_access_paths;
    std::map<std::string, std::string> extra_response_headers;
    std::vector<std::string> capabilities;
    std::string pages_folder = "../src";
    std::vector<std::string> packaging_icons = {"icons/32x32.png",      "icons/128x128.png",
                                                "icons/128x128@2x.png", "icons/icon.icns",
                                                "icons/icon.ico",       "icons/icon.png"};
};

struct PackageInfo {
    std::string name = "Quillfen";
    SemanticVersion version;
    std::string authors;
    std::string description = "Quillfen desktop dictation client";
    std::string package_name = "quillfen-desktop";
};

// 256 x 256 pixels, 8-bit red, green, blue, alpha, rows from the top: 262,144 bytes.
struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string_view rgba;
};

// The built-in window commands a page may call. The program declares no capability, so
// every table is empty: pages reach the core only through the program's own commands.
struct AccessControl {
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::map<std::string, std::vector<std::string>> command_scopes;
    std::vector<std::string> global_scopes;
};

struct AppContext {
    ConfigRecord config;
    PackageInfo package;
    WindowIcon default_window_icon;
    AccessControl access;
    const AssetTable* assets = nullptr;
};

// Builds the context around `assets`, which must outlive it.
[[nodiscard]] AppContext generate_context(const AssetTable& assets);

// The application icon, derived from icons/ at build time.
[[nodiscard]] std::string_view window_icon_rgba_256();
[[nodiscard]] std::string_view window_icon_png_256();

// Answers a request of the pages' origin from the context's assets: the path, else the
// path + ".html", else the path + "/index.html", else "/index.html". Pages get the
// "Content-Security-Policy" of the configuration with a fresh nonce for every
// placeholder and the hashes of the scripts; scripts go out unchanged without one.
[[nodiscard]] Result<PageResponse> serve_asset(const AppContext& context, std::string_view path);

// serve_asset as a window host's page source; `context` must outlive it.
[[nodiscard]] PageSource page_source(const AppContext& context);

}  // namespace qf
