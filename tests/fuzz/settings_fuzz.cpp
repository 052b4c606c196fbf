// settings.json's reader (state/settings) and the reader of a settings object a page sends:
// what the settings writer writes, the file's reader reads back equal.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "state/settings.hpp"

namespace {

// What the writer stores: the record with the migration recorded.
qf::Settings as_stored(qf::Settings settings) {
    settings.retention_migrated = true;
    return settings;
}

void check_written_reads_back(const qf::Settings& settings) {
    auto again = qf::parse_settings(qf::serialize_settings(settings));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == as_stored(settings));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto from_file = qf::parse_settings(text);
    if (from_file) {
        check_written_reads_back(*from_file);
        const qf::Settings migrated = qf::migrate_settings(*from_file);
        FUZZ_CHECK(migrated.retention_migrated);
        FUZZ_CHECK(qf::migrate_settings(migrated) == migrated);
        check_written_reads_back(migrated);
    }

    // The same text as a page's settings object.
    auto json = qf::parse_json(text);
    if (!json) return 0;
    auto from_page = qf::settings_from_json(*json);
    if (!from_page) return 0;
    check_written_reads_back(*from_page);
    // An object the page's reader takes, the file's reader takes too, with the same values.
    FUZZ_CHECK(from_file.has_value());
    FUZZ_CHECK(*from_file == *from_page);
    return 0;
}
