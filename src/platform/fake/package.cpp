/*
 * Answers come from public fields that a test fills in beforehand, and call counters rise before a
 * result is chosen, so failed calls count too.
 */
#include "platform/fake/package.hpp"

#include <algorithm>

namespace qf {

std::uint32_t FakePackageApi::get_current_package_full_name(std::uint32_t& length, char16_t* buffer) {
    ++name_queries;
    // A name of 3 units needs 4 with its NUL; a nonzero reported_length overrides that to announce
    // a size the name does not have.
    std::uint32_t needed = reported_length ? reported_length : static_cast<std::uint32_t>(full_name.size() + 1);
    if (buffer == nullptr) {
        if (size_query_result == PACKAGE_QUERY_INSUFFICIENT_BUFFER) length = needed;
        return size_query_result;
    }
    if (fill_query_result != PACKAGE_QUERY_OK) return fill_query_result;
    std::size_t n = std::min<std::size_t>(length, full_name.size());
    std::copy_n(full_name.begin(), n, buffer);
    // With 3 units and length 4 the NUL lands at index 3; with length 3 there is no room and none
    // is written.
    if (n < length) buffer[n] = u'\0';
    return PACKAGE_QUERY_OK;
}

std::int32_t FakePackageApi::activate_application_data() {
    ++activations;
    if (activation_results.empty()) return ACTIVATION_OK;
    std::int32_t r = activation_results.front();
    activation_results.pop_front();
    return r;
}

std::int32_t FakePackageApi::increment_mta_usage() {
    ++mta_increments;
    return ACTIVATION_OK;
}

std::optional<std::u16string> FakePackageApi::read_local_folder_path() {
    ++folder_reads;
    return local_folder;
}

}  // namespace qf
