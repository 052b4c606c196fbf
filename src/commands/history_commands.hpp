#pragma once
// The settings page's history list: read it, clear it, delete one entry, copy one entry.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "state/app.hpp"
#include "state/history.hpp"

namespace qf {

// `get_history`: the stored records, newest first, each as {id, at, text, written}.
[[nodiscard]] Json get_history();

// `clear_history`: deletes history.json; the owner marker stays. Failure: "history.failed".
[[nodiscard]] Result<void, std::string> clear_history();

// `delete_history_item`: removes every record with that id and writes the list back (also
// when none had it), as one step under the history lock. Failure: "history.failed".
[[nodiscard]] Result<void, std::string> delete_history_item(std::string_view id);

// `copy_history_item`: puts the first record with that id on the clipboard, marked
// private, and forgets what a pending paste clean-up would put back over it. No such
// record: "history.failed", not logged; a failed write: "history.failed", logged.
[[nodiscard]] Result<void, std::string> copy_history_item(App& app, std::string_view id);

}  // namespace qf
