#pragma once
// Whether the process runs as an installed app package, and where that package keeps its
// local data. Both answers are computed once per process.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/package.hpp"

namespace qf {

struct Packaged {
    std::string full_name;
    bool operator==(const Packaged&) const = default;
};
struct NotPackaged {
    bool operator==(const NotPackaged&) const = default;
};
struct PackageUnreadable {
    std::uint32_t code;
    bool operator==(const PackageUnreadable&) const = default;
};
// Unreadable counts as not packaged everywhere but in the start-up log line.
using PackageIdentity = std::variant<Packaged, NotPackaged, PackageUnreadable>;

// One query of the package identity.
[[nodiscard]] PackageIdentity query_package_identity(PackageApi& api);

// One lookup of the package's local folder; none unless packaged, and none when the
// lookup fails or gives an empty path.
[[nodiscard]] std::optional<std::string> query_packaged_local_folder(const PackageIdentity& identity,
                                                                     PackageApi& api);

// The two once-computed cells. The process has one (see below); tests make their own.
class PackageCells {
public:
    explicit PackageCells(PackageApi& api) : m_api(api) {}
    [[nodiscard]] const PackageIdentity& identity();
    [[nodiscard]] bool is_packaged();
    [[nodiscard]] const std::optional<std::string>& local_folder();

private:
    PackageApi& m_api;
    std::once_flag m_identity_once;
    std::once_flag m_folder_once;
    PackageIdentity m_identity = NotPackaged{};
    std::optional<std::string> m_folder;
};

// Chooses the API behind the process's cells; call once, before the first query (main does).
// Without it the system's API is used.
void install_package_api(PackageApi& api);

[[nodiscard]] const PackageIdentity& current_package_full_name();
[[nodiscard]] bool is_packaged();
[[nodiscard]] std::optional<std::string> packaged_local_folder();

}  // namespace qf
