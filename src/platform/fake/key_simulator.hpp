#pragma once
// A keyboard for unit tests: simulators record every key event, any step can be told to
// fail, and the modifier keys' state follows a script.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "platform/key_simulator.hpp"

namespace qf {

enum class KeyStep { Create, PressControl, Click, ReleaseControl };

class FakeKeyboard final : public Keyboard {
public:
    FakeKeyboard();

    Result<std::unique_ptr<KeySimulator>> simulator() override;
    Result<Modifiers> modifiers_down() override;

    // The next time the step runs it fails with `error` (once).
    void fail_step(KeyStep step, std::string error);
    // Answers of modifiers_down in turn; the last one stays. Empty list: none are down.
    void script_modifiers(std::vector<Modifiers> answers);
    void fail_modifier_query(std::string error);
    // Runs when "v" is clicked while Control is down: the target window pastes.
    void on_paste(std::function<void()> paste);

    // "Control down", "click v", "Control up", "Control up on drop", in order.
    [[nodiscard]] std::vector<std::string> events();
    [[nodiscard]] int modifier_queries();

    struct State {
        std::vector<std::string> events;
        std::optional<KeyStep> failing_step;
        std::string failure;
        std::deque<Modifiers> modifiers;
        std::optional<std::string> modifier_failure;
        int modifier_queries = 0;
        std::function<void()> paste;
    };

private:
    std::shared_ptr<Guarded<State>> m_state;
};

}  // namespace qf
