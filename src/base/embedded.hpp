#pragma once
// Files of the data/ folder, embedded into the program at build time.

#include <optional>
#include <string_view>
#include <vector>

namespace qf {

// The bytes of an embedded file by its path under data/ ("ui/en.json"), or none.
[[nodiscard]] std::optional<std::string_view> embedded_data(std::string_view name);

// Every embedded name, in ascending order.
[[nodiscard]] std::vector<std::string_view> embedded_data_names();

}  // namespace qf
