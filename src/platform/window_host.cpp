/*
 * Gives each page event the DOM event name its page listens for; only a value outside the
 * enumerators reaches the empty name.
 */
#include "platform/window_host.hpp"

namespace qf {

std::string_view page_event_name(PageEvent event) {
    switch (event) {
        case PageEvent::QuotaChanged: return "quota-changed";
        case PageEvent::HistoryChanged: return "history-changed";
        case PageEvent::OutputLanguageChanged: return "output-language-changed";
        case PageEvent::UiLanguageChanged: return "ui-language-changed";
    }
    return "";
}

}  // namespace qf
