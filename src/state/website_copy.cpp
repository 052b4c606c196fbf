/*
 * Looks in the registry for a second installation and asks the user about it at start-up. The
 * current user's uninstall entry is tried before the machine's, and the first whose two values
 * lead to an existing file is taken. A marker file in the local folder silences the question: Yes
 * opens the system page and leaves no marker, while No writes it. Failures end in a log line or
 * count as nothing found.
 */
#include "state/website_copy.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "state/i18n.hpp"
#include "state/log.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace qf {

namespace fs = std::filesystem;

// Asks twice: the call with an empty buffer yields the size, the second call fetches the text. An
// empty value is treated like an absent one.
std::optional<std::string> read_uninstall_value(Registry& registry, RegistryHive hive, std::string_view name) {
    std::uint32_t size_bytes = 0;
    if (registry.get_string_value(hive, UNINSTALL_KEY_PATH, name, {}, size_bytes) != REGISTRY_OK || size_bytes == 0) {
        return std::nullopt;
    }
    // The size counts bytes and the buffer 16-bit units, so the division rounds up: 7 bytes give 4
    // units.
    std::vector<char16_t> buffer((size_bytes + 1) / 2, u'\0');
    // A value that grew since the size was taken fails here and counts as unreadable.
    if (registry.get_string_value(hive, UNINSTALL_KEY_PATH, name, buffer, size_bytes) != REGISTRY_OK) {
        return std::nullopt;
    }
    // The text ends at the first NUL, which keeps a terminator or zero padding out of the path; a
    // value stored without a terminator is taken whole.
    std::u16string_view units(buffer.data(), buffer.size());
    if (auto nul = units.find(u'\0'); nul != std::u16string_view::npos) units = units.substr(0, nul);
    return utf16_to_utf8_lossy(units);
}

std::optional<std::string> website_copy_path(std::string_view install_location, std::string_view main_binary_name) {
    std::string_view folder = trim_white_space(install_location);
    while (folder.starts_with('"')) folder.remove_prefix(1);
    while (folder.ends_with('"')) folder.remove_suffix(1);
    while (folder.ends_with('\\')) folder.remove_suffix(1);
    std::string_view file = trim_white_space(main_binary_name);
    if (folder.empty() || file.empty()) return std::nullopt;
    return std::string(folder) + "\\" + std::string(file);
}

namespace {

bool names_a_file(const std::string& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    // The error_code overload turns a failed lookup into a plain no instead of an exception, and a
    // folder at the path does not count as an executable.
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

std::optional<std::string> find_website_copy(Registry& registry) {
    for (RegistryHive hive : {RegistryHive::CurrentUser, RegistryHive::LocalMachine}) {
        auto folder = read_uninstall_value(registry, hive, "InstallLocation");
        if (!folder) continue;
        auto file = read_uninstall_value(registry, hive, "MainBinaryName");
        if (!file) continue;
        auto path = website_copy_path(*folder, *file);
        if (path && names_a_file(*path)) return path;
    }
    return std::nullopt;
}

}  // namespace

void check_website_copy(const WebsiteCopyServices& services) {
    std::optional<fs::path> marker;
    if (services.local_folder) marker = fs::path(*services.local_folder) / WEBSITE_COPY_KEPT_FILE_NAME;
    std::error_code ec;
    // Any error reading the marker's metadata counts as no marker: the user is asked.
    const bool ask = !marker || !fs::exists(*marker, ec);

    auto copy = find_website_copy(services.registry);
    if (!copy || !ask) return;
    log_line("website copy also installed: " + *copy);

    auto answer =
        services.message_box.show(t("store.website_copy_title"), t("store.website_copy_body"), WEBSITE_COPY_BOX_FLAGS);
    if (!answer) {
        // The user said nothing: ask again at the next start.
        log_line("website copy question not shown: " + answer.error());
        return;
    }
    if (*answer == MessageBoxAnswer::Yes) {
        // Nothing is written, so the question comes again while the website copy remains.
        if (auto opened = services.url_opener.open(INSTALLED_APPS_PAGE); !opened) {
            log_line("installed apps page did not open: " + opened.error());
        }
        return;
    }
    log_line("website copy kept by the user");
    // Without a local folder the choice cannot be kept, so the question returns at the next start.
    if (!marker) return;
    if (auto written = write_file_atomic(*marker, ""); !written) {
        log_line("choice to keep the website copy not saved: " + written.error());
    }
}

}  // namespace qf
