// Compiled by the tests, never linked. CASE 0 must compile: a guard held in a variable, and
// a member reached through a temporary guard within one expression. Every other case
// reaches the value through a temporary guard whose lock ends before the value is used,
// and must not compile.

#include <vector>

#include "base/guarded.hpp"

int sum(qf::Guarded<std::vector<int>>& numbers) {
    int total = 0;
#if CASE == 0
    auto held = numbers.lock();
    for (int n : *held) total += n;
    total += static_cast<int>(numbers.lock()->size());
#elif CASE == 1
    // The guard ends before the loop's body runs.
    for (int n : *numbers.lock()) total += n;
#elif CASE == 2
    // The reference outlives the lock.
    const std::vector<int>& unlocked = *numbers.lock();
    total += static_cast<int>(unlocked.size());
#endif
    return total;
}
