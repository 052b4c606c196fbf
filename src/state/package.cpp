/*
 * Asks the platform for the package's identity and its local data folder, and turns both from
 * UTF-16 into UTF-8. The two query functions do a fresh lookup on each call; PackageCells puts a
 * call_once in front of each and keeps the answer, and the free functions at the end read one
 * process-wide PackageCells. The folder depends on the identity, so the identity is settled first.
 */
#include "state/package.hpp"

#include <atomic>
#include <memory>
#include <vector>

#include "base/no_destructor.hpp"
#include "base/text.hpp"

namespace qf {

PackageIdentity query_package_identity(PackageApi& api) {
    std::uint32_t length = 0;
    // Without a buffer this call can only report the length, so "insufficient buffer" is the
    // answer that lets the query go on. Any other code, even PACKAGE_QUERY_OK, ends up as
    // PackageUnreadable.
    std::uint32_t code = api.get_current_package_full_name(length, nullptr);
    if (code == PACKAGE_QUERY_NO_PACKAGE) return NotPackaged{};
    if (code != PACKAGE_QUERY_INSUFFICIENT_BUFFER) return PackageUnreadable{code};
    std::vector<char16_t> buffer(length, u'\0');
    code = api.get_current_package_full_name(length, buffer.data());
    if (code != PACKAGE_QUERY_OK) return PackageUnreadable{code};
    std::u16string_view units(buffer.data(), buffer.size());
    // The view spans the whole buffer, so the terminator and any unused tail must be cut off or
    // they would become part of full_name.
    if (auto nul = units.find(u'\0'); nul != std::u16string_view::npos) units = units.substr(0, nul);
    return Packaged{utf16_to_utf8_lossy(units)};
}

std::optional<std::string> query_packaged_local_folder(const PackageIdentity& identity, PackageApi& api) {
    if (!std::holds_alternative<Packaged>(identity)) return std::nullopt;
    std::int32_t hr = api.activate_application_data();
    // Only this code earns a second try, and only one. The increment's own result is dropped
    // because the second activation decides.
    if (hr == ACTIVATION_NOT_INITIALIZED) {
        (void)api.increment_mta_usage();
        hr = api.activate_application_data();
    }
    if (hr != ACTIVATION_OK) return std::nullopt;
    auto path = api.read_local_folder_path();
    if (!path || path->empty()) return std::nullopt;
    return utf16_to_utf8_lossy(*path);
}

const PackageIdentity& PackageCells::identity() {
    std::call_once(m_identity_once, [this] { m_identity = query_package_identity(m_api); });
    return m_identity;
}

bool PackageCells::is_packaged() { return std::holds_alternative<Packaged>(identity()); }

const std::optional<std::string>& PackageCells::local_folder() {
    const PackageIdentity& id = identity();
    std::call_once(m_folder_once, [&] { m_folder = query_packaged_local_folder(id, m_api); });
    return m_folder;
}

namespace {
std::atomic<PackageApi*> g_package_api{nullptr};

// Never destroyed: the log asks for the folder, and a detached thread may log while the
// process exits.
PackageCells& process_cells() {
    // The API is picked when the first query builds the cells, so a later install_package_api has
    // no effect on them.
    static NoDestructor<PackageCells> cells([]() -> PackageApi& {
        PackageApi* api = g_package_api.load();
        return api ? *api : system_package_api();
    }());
    return *cells;
}
}  // namespace

void install_package_api(PackageApi& api) { g_package_api.store(&api); }

const PackageIdentity& current_package_full_name() { return process_cells().identity(); }
bool is_packaged() { return process_cells().is_packaged(); }
std::optional<std::string> packaged_local_folder() { return process_cells().local_folder(); }

}  // namespace qf
