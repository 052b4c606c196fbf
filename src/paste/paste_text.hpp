#pragma once
// The text a paste puts on the clipboard.

#include <string>
#include <string_view>

namespace qf {

// The service's text made safe to paste: ill-formed UTF-8 replaced, and every control
// character dropped (C0, DEL and C1, NUL included) except tab, line feed and carriage
// return, which a dictated text may hold.
[[nodiscard]] std::string paste_safe_text(std::string_view text);

}  // namespace qf
