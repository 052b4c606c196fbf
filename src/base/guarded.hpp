#pragma once
// A value behind its own mutex, reachable only through a guard.
//
// A guard that is released while an exception unwinds marks the lock as poisoned, as a
// mutex does whose holder ended abnormally. Later lockers see the mark and each path
// decides what to do with it (give up, fall back, report). The value stays reachable so
// that a path may still choose to use it.
//
// A holder may wait for the value to change (the lock is released while it waits); whoever
// changes what a waiter waits for calls notify_all, under the lock wherever a waiter that
// sees the change may end the Guarded's life (the notify would then reach a destroyed one).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace qf {

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)),
              m_exceptions(other.m_exceptions) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!m_owner) return;
            if (std::uncaught_exceptions() > m_exceptions) {
                m_owner->m_poisoned.store(true, std::memory_order_release);
            }
            m_owner->m_mutex.unlock();
        }

        // True when an earlier holder ended abnormally.
        [[nodiscard]] bool poisoned() const {
            return m_owner->m_poisoned.load(std::memory_order_acquire);
        }
        // The value, only through a guard that is a variable: the lock of a temporary guard
        // ends with its expression while a reference to the value may live on (a range-for
        // over `*x.lock()` or `x.lock()->items` runs its body unlocked). copy, set and
        // exchange serve the one-expression uses.
        T& operator*() & { return m_owner->m_value; }
        const T& operator*() const& { return m_owner->m_value; }
        T& operator*() && = delete;
        const T& operator*() const&& = delete;
        T* operator->() & { return &m_owner->m_value; }
        const T* operator->() const& { return &m_owner->m_value; }
        T* operator->() && = delete;
        const T* operator->() const&& = delete;

        // Releases the lock until `ready(value)` holds, then holds it again.
        template <class Pred>
        void wait(Pred ready) {
            std::unique_lock<std::mutex> lock(m_owner->m_mutex, std::adopt_lock);
            m_owner->m_changed.wait(lock, [&] { return ready(m_owner->m_value); });
            lock.release();
        }

        // As wait, giving up at `deadline`; true when `ready(value)` holds.
        template <class Clock, class Duration, class Pred>
        [[nodiscard]] bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline, Pred ready) {
            std::unique_lock<std::mutex> lock(m_owner->m_mutex, std::adopt_lock);
            bool done = m_owner->m_changed.wait_until(lock, deadline, [&] { return ready(m_owner->m_value); });
            lock.release();
            return done;
        }

        template <class Rep, class Period, class Pred>
        [[nodiscard]] bool wait_for(const std::chrono::duration<Rep, Period>& timeout, Pred ready) {
            return wait_until(std::chrono::steady_clock::now() + timeout, std::move(ready));
        }

    private:
        friend class Guarded;
        explicit Guard(Guarded* owner)
            : m_owner(owner), m_exceptions(std::uncaught_exceptions()) {}
        Guarded* m_owner;
        int m_exceptions;
    };

    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : m_value(std::forward<Args>(args)...) {}
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    [[nodiscard]] Guard lock() {
        m_mutex.lock();
        return Guard(this);
    }

    // A copy of the value, taken under the lock.
    [[nodiscard]] T copy() {
        auto held = lock();
        return *held;
    }

    // Replaces the value under the lock.
    void set(T value) {
        auto held = lock();
        *held = std::move(value);
    }

    // Replaces the value under the lock and gives the one it held.
    [[nodiscard]] T exchange(T value) {
        auto held = lock();
        return std::exchange(*held, std::move(value));
    }

    // Wakes the holders waiting in Guard::wait to look at the value again.
    void notify_all() { m_changed.notify_all(); }
    void notify_one() { m_changed.notify_one(); }

    [[nodiscard]] bool is_poisoned() const { return m_poisoned.load(std::memory_order_acquire); }

    // Test hook: behave as if a holder had ended abnormally.
    void poison_for_test() { m_poisoned.store(true, std::memory_order_release); }
    void clear_poison_for_test() { m_poisoned.store(false, std::memory_order_release); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_poisoned{false};
    T m_value{};
};

}  // namespace qf
