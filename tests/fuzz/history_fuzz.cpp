// history.json's reader (state/history): what the history writer writes, it reads back
// equal, and the retention rule keeps a subsequence of what it is given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "state/history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto records = qf::parse_history(text);
    if (!records) return 0;

    const std::string written = qf::serialize_history(*records);
    auto again = qf::parse_history(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *records);
    FUZZ_CHECK(qf::serialize_history(*again) == written);

    // The retention rule at a time taken from the records themselves.
    const std::uint64_t now = records->empty() ? 0 : records->front().at + 86'400;
    for (auto retention : {qf::HistoryRetention::Forever, qf::HistoryRetention::Days30, qf::HistoryRetention::Days7,
                           qf::HistoryRetention::Day1, qf::HistoryRetention::Never}) {
        const auto kept = qf::purge_history_by_age(*records, retention, now);
        FUZZ_CHECK(kept.size() <= records->size());
        auto at = records->begin();
        for (const auto& record : kept) {
            at = std::find(at, records->end(), record);
            FUZZ_CHECK(at != records->end());
            ++at;
        }
    }
    return 0;
}
