/*
 * Simulators made by one keyboard append their events to a single locked state, which they own
 * jointly with the keyboard, so a test can still read the events after a simulator is gone. A step
 * first asks whether it was told to fail; if so it returns the error and records nothing. Whether
 * Control is held is kept in the simulator itself, not in the shared state.
 */
#include "platform/fake/key_simulator.hpp"

#include <utility>

namespace qf {

namespace {

// Returns the failure of `step` when it was told to fail, once.
std::optional<std::string> take_failure(FakeKeyboard::State& state, KeyStep step) {
    // An empty failing_step equals no step, so this also covers the case where nothing was armed.
    // There is one slot: arming a second step replaces the first.
    if (state.failing_step != step) return std::nullopt;
    state.failing_step.reset();
    return std::move(state.failure);
}

class FakeKeySimulator final : public KeySimulator {
public:
    explicit FakeKeySimulator(std::shared_ptr<Guarded<FakeKeyboard::State>> state) : m_state(std::move(state)) {}
    // Control still counts as held if the caller never released it or if release_control failed,
    // and the separate event text lets a test tell this from a normal release.
    ~FakeKeySimulator() override {
        if (!m_control_down) return;
        auto state = m_state->lock();
        state->events.emplace_back("Control up on drop");
    }
    FakeKeySimulator(const FakeKeySimulator&) = delete;
    FakeKeySimulator& operator=(const FakeKeySimulator&) = delete;

    Status press_control() override {
        auto s = m_state->lock();
        if (auto error = take_failure(*s, KeyStep::PressControl)) return fail(std::move(*error));
        s->events.emplace_back("Control down");
        m_control_down = true;
        return {};
    }

    Status release_control() override {
        auto s = m_state->lock();
        // Failing here leaves m_control_down set, so the destructor still records the release.
        if (auto error = take_failure(*s, KeyStep::ReleaseControl)) return fail(std::move(*error));
        s->events.emplace_back("Control up");
        m_control_down = false;
        return {};
    }

    Status click_character(char32_t character) override {
        std::function<void()> paste;
        {
            auto s = m_state->lock();
            if (auto error = take_failure(*s, KeyStep::Click)) return fail(std::move(*error));
            std::string event = "click ";
            // Characters outside ASCII do not fit one char and are recorded as "click ?".
            event += character < 0x80 ? static_cast<char>(character) : '?';
            s->events.push_back(std::move(event));
            // Copies the callback so that it can run after the lock is gone.
            if (m_control_down && character == U'v') paste = s->paste;
        }
        // Outside the lock: the paste reads the clipboard, which may be what the test watches.
        if (paste) paste();
        return {};
    }

private:
    std::shared_ptr<Guarded<FakeKeyboard::State>> m_state;
    bool m_control_down = false;
};

}  // namespace

FakeKeyboard::FakeKeyboard() : m_state(std::make_shared<Guarded<State>>()) {}

Result<std::unique_ptr<KeySimulator>> FakeKeyboard::simulator() {
    {
        auto state = m_state->lock();
        if (auto error = take_failure(*state, KeyStep::Create)) return fail(std::move(*error));
    }
    return std::make_unique<FakeKeySimulator>(m_state);
}

Result<Modifiers> FakeKeyboard::modifiers_down() {
    auto s = m_state->lock();
    ++s->modifier_queries;
    // Unlike a step failure, this one is copied and stays in force for later queries, which are
    // still counted.
    if (s->modifier_failure) return fail(*s->modifier_failure);
    if (s->modifiers.empty()) return Modifiers{};
    Modifiers now = s->modifiers.front();
    // Keeping the last entry makes it repeat: a script of A, B answers A, B, B and so on.
    if (s->modifiers.size() > 1) s->modifiers.pop_front();
    return now;
}

void FakeKeyboard::fail_step(KeyStep step, std::string error) {
    auto s = m_state->lock();
    s->failing_step = step;
    s->failure = std::move(error);
}

void FakeKeyboard::script_modifiers(std::vector<Modifiers> answers) {
    auto state = m_state->lock();
    state->modifiers = std::deque<Modifiers>(answers.begin(), answers.end());
}

void FakeKeyboard::fail_modifier_query(std::string error) {
    auto state = m_state->lock();
    state->modifier_failure = std::move(error);
}

void FakeKeyboard::on_paste(std::function<void()> paste) {
    auto state = m_state->lock();
    state->paste = std::move(paste);
}

std::vector<std::string> FakeKeyboard::events() { auto state = m_state->lock(); return state->events; }

int FakeKeyboard::modifier_queries() { auto state = m_state->lock(); return state->modifier_queries; }

}  // namespace qf
