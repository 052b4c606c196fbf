/*
 * Serves the history list by loading the records anew whenever a command needs them and keeping
 * none between calls. Reading, deleting and copying each work on their own loaded list, and
 * failures become text ready to show.
 */
#include "commands/history_commands.hpp"

#include <algorithm>

#include "commands/command_messages.hpp"
#include "paste/inject.hpp"
#include "state/i18n.hpp"

namespace qf {

Json get_history() {
    Json list = Json::array();
    for (const Record& record : load_history()) list.push_back(Json(serialize_history_record(record)));
    return list;
}

Result<void, std::string> clear_history() {
    if (auto cleared = clear_history_file(); !cleared) return fail(error_to_message("history.failed", cleared.error()));
    return {};
}

Result<void, std::string> delete_history_item(std::string_view id) {
    // Held from the read to the write, so a record a round adds meanwhile is not lost.
    HistoryLock held = lock_history();
    std::vector<Record> records = load_history();
    // An id that matches nothing is no failure here, unlike in copy_history_item: the list is
    // written back unchanged.
    std::erase_if(records, [&](const Record& record) { return record.id == id; });
    if (auto written = write_history(records); !written) {
        return fail(error_to_message("history.failed", written.error()));
    }
    return {};
}

Result<void, std::string> copy_history_item(App& app, std::string_view id) {
    // Read without taking the history lock here: this needs only its own list of records and
    // writes nothing back.
    const std::vector<Record> records = load_history();
    auto found = std::find_if(records.begin(), records.end(), [&](const Record& record) { return record.id == id; });
    if (found == records.end()) return fail(t("history.failed"));
    if (auto copied = app.paster.copy_text(found->text); !copied) {
        return fail(error_to_message("history.failed", copied.error()));
    }
    return {};
}

}  // namespace qf
