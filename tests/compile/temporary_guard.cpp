// Compiled by the tests, never linked. CASE 0 must compile: the value reached through a
// guard held in a variable, by * and by ->. Every other case reaches the value through a
// temporary guard whose lock ends before the value is used, and must not compile.

#include <utility>
#include <vector>

#include "base/guarded.hpp"

struct Numbers {
    std::vector<int> items;
};

int sum(qf::Guarded<Numbers>& numbers) {
    int total = 0;
#if CASE == 0
    auto held = numbers.lock();
    for (int n : (*held).items) total += n;
    for (int n : held->items) total += n;
    const auto& read = std::as_const(held);
    total += static_cast<int>(read->items.size());
#elif CASE == 1
    // The guard ends before the loop's body runs.
    for (int n : (*numbers.lock()).items) total += n;
#elif CASE == 2
    // The reference outlives the lock.
    const Numbers& unlocked = *numbers.lock();
    total += static_cast<int>(unlocked.items.size());
#elif CASE == 3
    // The guard ends before the loop's body runs.
    for (int n : numbers.lock()->items) total += n;
#elif CASE == 4
    // The reference outlives the lock.
    const std::vector<int>& unlocked = numbers.lock()->items;
    total += static_cast<int>(unlocked.size());
#endif
    return total;
}
