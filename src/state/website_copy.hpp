#pragma once
// A packaged install looks for a second copy installed from the maker's website (both use
// the same talk key and only one can run) and, unless the user chose to keep it before,
// offers to open the system's page of installed apps so that the user can remove it.

#include <optional>
#include <string>
#include <string_view>

#include "platform/message_box.hpp"
#include "platform/registry.hpp"
#include "platform/url_opener.hpp"

namespace qf {

inline constexpr const char* UNINSTALL_KEY_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillfen";
inline constexpr const char* WEBSITE_COPY_KEPT_FILE_NAME = "website-copy-kept";
inline constexpr const char* INSTALLED_APPS_PAGE = "ms-settings:appsfeatures";
// No owner window: Yes and No, a warning icon, brought to the front and kept on top.
inline constexpr std::uint32_t WEBSITE_COPY_BOX_FLAGS =
    MESSAGE_BOX_YES_NO | MESSAGE_BOX_ICON_WARNING | MESSAGE_BOX_SET_FOREGROUND | MESSAGE_BOX_TOPMOST;

struct WebsiteCopyServices {
    Registry& registry;
    MessageBoxService& message_box;
    UrlOpener& url_opener;
    std::optional<std::string> local_folder;  // the package's local folder, where the keep marker lives
};

// A string value of the uninstall entry under the hive; none when it cannot be read.
[[nodiscard]] std::optional<std::string> read_uninstall_value(Registry& registry, RegistryHive hive,
                                                              std::string_view name);

// The executable named by the entry's "InstallLocation" and "MainBinaryName": the folder
// without surrounding white space, quotes at its ends and trailing backslashes, a backslash,
// and the file name without surrounding white space. None when either comes out empty.
[[nodiscard]] std::optional<std::string> website_copy_path(std::string_view install_location,
                                                           std::string_view main_binary_name);

// Runs at start-up of a packaged install. Its outcomes are log lines, the question, the
// installed-apps page and the keep marker; nothing stops the start-up.
void check_website_copy(const WebsiteCopyServices& services);

}  // namespace qf
