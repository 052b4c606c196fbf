/*
 * Answers each query from one set of facts kept under a lock, which a test can replace as a whole.
 * Process queries copy their integrity level when created and share ownership of the state, so
 * they keep their answer after the facts change and may outlive the fake. Only queries from
 * open_process are counted, up on opening and down on destruction.
 */
#pragma once
// The foreground window and process levels for unit tests: a test sets what the system
// would answer; processes opened and not yet closed are counted.

#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "platform/foreground_window.hpp"

namespace qf {

class FakeForegroundWindow final : public ForegroundWindow {
public:
    struct Facts {
        std::optional<WindowRef> window = WindowRef{7};
        ProcessId process = 4242;
        std::optional<IntegrityLevel> own_level = 0x2000;     // medium
        std::optional<IntegrityLevel> target_level = 0x2000;  // medium
        std::optional<std::string> open_failure;              // opening the target fails
    };

    FakeForegroundWindow() : m_state(std::make_shared<Guarded<State>>()) {}

    std::optional<WindowRef> foreground_window() override {
        auto state = m_state->lock();
        return state->facts.window;
    }
    ProcessId window_process_id(WindowRef) override {
        auto state = m_state->lock();
        return state->facts.process;
    }
    std::unique_ptr<ProcessQuery> current_process() override {
        auto state = m_state->lock();
        // Left uncounted by the default argument, so asking about the own process doesn't affect
        // open_targets.
        return std::make_unique<Process>(m_state, state->facts.own_level);
    }
    Result<std::unique_ptr<ProcessQuery>> open_process(ProcessId) override {
        auto s = m_state->lock();
        // A refused open returns before the counter moves, as no query exists that could lower it
        // again.
        if (s->facts.open_failure) return fail(*s->facts.open_failure);
        ++s->open_targets;
        return std::make_unique<Process>(m_state, s->facts.target_level, Counted::Yes);
    }

    // Replaces all facts together, so fields the test leaves out return to their defaults; the
    // count of open targets is kept.
    void set(Facts facts) { auto state = m_state->lock(); state->facts = std::move(facts); }
    // Target processes opened and not closed yet.
    [[nodiscard]] int open_targets() { auto state = m_state->lock(); return state->open_targets; }

private:
    struct State {
        Facts facts;
        int open_targets = 0;
    };
    enum class Counted { No, Yes };
    class Process final : public ProcessQuery {
    public:
        Process(std::shared_ptr<Guarded<State>> state, std::optional<IntegrityLevel> level,
                Counted counted = Counted::No)
            : m_state(std::move(state)), m_level(level), m_counted(counted) {}
        // Takes the state's lock, so a counted query must not be destroyed by a thread already
        // holding it.
        ~Process() override {
            if (m_counted == Counted::No) return;
            auto state = m_state->lock();
            --state->open_targets;
        }
        // Copying is ruled out because a copy would lower the counter a second time for one
        // opening.
        Process(const Process&) = delete;
        Process& operator=(const Process&) = delete;
        std::optional<IntegrityLevel> integrity_level() override { return m_level; }

    private:
        std::shared_ptr<Guarded<State>> m_state;
        std::optional<IntegrityLevel> m_level;
        Counted m_counted;
    };

    std::shared_ptr<Guarded<State>> m_state;
};

}  // namespace qf
