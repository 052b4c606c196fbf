#pragma once
// An unbounded multi-producer channel. The receiver ends (recv gives none) once every
// sender is gone and the queue is drained; dropping the last sender wakes a waiting
// receiver, which is how a cancel signal is sent.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qf {

template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& other) : m_state(other.m_state) {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }
    Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) {
        if (!m_state) return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive) return false;
            m_state->queue.push_back(std::move(value));
        }
        m_state->ready.notify_one();
        return true;
    }

    // Drops this sender now.
    void reset() {
        if (!m_state) return;
        bool last = false;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last) m_state->ready.notify_all();
        m_state.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

enum class RecvStatus { Value, Closed, TimedOut };

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        m_state->queue.clear();
    }

    // Waits for the next value; none once every sender is gone and nothing is queued.
    std::optional<T> recv() {
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        return pop_locked();
    }

    // Waits until `deadline` at most.
    template <class Clock, class Duration>
    RecvStatus recv_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out) {
        std::unique_lock lock(m_state->mutex);
        bool woke = m_state->ready.wait_until(lock, deadline,
                                              [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        if (!woke) return RecvStatus::TimedOut;
        out = pop_locked();
        return out ? RecvStatus::Value : RecvStatus::Closed;
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(m_state->mutex);
        return pop_locked();
    }

    [[nodiscard]] bool closed() {
        std::lock_guard lock(m_state->mutex);
        return m_state->senders == 0 && m_state->queue.empty();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
    std::optional<T> pop_locked() {
        if (m_state->queue.empty()) return std::nullopt;
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        return value;
    }
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qf
