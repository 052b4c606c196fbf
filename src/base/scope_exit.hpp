#pragma once
// Runs a function when the scope it was made in ends, whichever way it ends.

#include <utility>

namespace qf {

template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F on_exit) : m_on_exit(std::move(on_exit)) {}
    ~ScopeExit() { m_on_exit(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F m_on_exit;
};

}  // namespace qf
