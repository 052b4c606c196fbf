/*
 * Answers package queries as for a program without a package: no name, no local folder, and a
 * failure code for activating application data.
 */
#include "platform/package.hpp"

namespace qf {

namespace {
class LinuxPackageApi final : public PackageApi {
public:
    std::uint32_t get_current_package_full_name(std::uint32_t&, char16_t*) override {
        return PACKAGE_QUERY_NO_PACKAGE;
    }
    std::int32_t activate_application_data() override { return static_cast<std::int32_t>(0x80004001); }
    std::int32_t increment_mta_usage() override { return ACTIVATION_OK; }
    std::optional<std::u16string> read_local_folder_path() override { return std::nullopt; }
};
}  // namespace

PackageApi& system_package_api() {
    // Built on the first call, once even with several threads.
    static LinuxPackageApi api;
    return api;
}

}  // namespace qf
