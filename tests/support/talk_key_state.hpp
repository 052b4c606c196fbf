#pragma once
// The process-wide talk key and its start-up failure message as a fresh process has them.

#include "platform/hotkey.hpp"
#include "round/talk_key.hpp"
#include "state/hotkey_rules.hpp"

namespace qf::test {

inline void reset_talk_key_for_test(const Hotkey& key = DEFAULT_HOTKEY) {
    {
        auto current = current_hotkey().lock();
        *current = key;
    }
    current_hotkey().clear_poison_for_test();
    HOTKEY_FAILURE_TEXT.set(std::nullopt);
    HOTKEY_FAILURE_TEXT.clear_poison_for_test();
}

}  // namespace qf::test
