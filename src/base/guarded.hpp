#pragma once
// A value behind its own mutex, reachable only through a guard.
//
// A guard that is released while an exception unwinds marks the lock as poisoned, as a
// mutex does whose holder ended abnormally. Later lockers see the mark and each path
// decides what to do with it (give up, fall back, report). The value stays reachable so
// that a path may still choose to use it.

#include <atomic>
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
        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }
        const T& operator*() const { return m_owner->m_value; }
        const T* operator->() const { return &m_owner->m_value; }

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

    [[nodiscard]] bool is_poisoned() const { return m_poisoned.load(std::memory_order_acquire); }

    // Test hook: behave as if a holder had ended abnormally.
    void poison_for_test() { m_poisoned.store(true, std::memory_order_release); }
    void clear_poison_for_test() { m_poisoned.store(false, std::memory_order_release); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned{false};
    T m_value{};
};

}  // namespace qf
