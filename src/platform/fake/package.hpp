#pragma once
// A scripted package API: each query answers from a table and counts its calls.

#include <atomic>
#include <deque>
#include <string>

#include "platform/package.hpp"

namespace qf {

class FakePackageApi final : public PackageApi {
public:
    // Answers of the two name queries (the size query and the one with a buffer).
    std::uint32_t size_query_result = PACKAGE_QUERY_NO_PACKAGE;
    std::uint32_t fill_query_result = PACKAGE_QUERY_OK;
    std::u16string full_name;  // written with its terminating NUL when asked with a buffer
    std::uint32_t reported_length = 0;  // 0: full_name's length plus the NUL

    std::deque<std::int32_t> activation_results;  // one per activation call, then ACTIVATION_OK
    std::optional<std::u16string> local_folder;

    std::atomic<int> name_queries{0};
    std::atomic<int> activations{0};
    std::atomic<int> mta_increments{0};
    std::atomic<int> folder_reads{0};

    std::uint32_t get_current_package_full_name(std::uint32_t& length, char16_t* buffer) override;
    std::int32_t activate_application_data() override;
    std::int32_t increment_mta_usage() override;
    std::optional<std::u16string> read_local_folder_path() override;
};

}  // namespace qf
