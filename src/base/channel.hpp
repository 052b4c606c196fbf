#pragma once
// An unbounded multi-producer channel. The receiver ends (recv gives none) once every
// sender is gone and the queue is drained; dropping the last sender wakes a waiting
// receiver, which is how a cancel signal is sent.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/guarded.hpp"

namespace qf {

template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelQueue {
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;

    // What a waiting receiver waits for: a value, or the end.
    [[nodiscard]] bool ready() const { return !queue.empty() || senders == 0; }
};

template <class T>
using ChannelState = Guarded<ChannelQueue<T>>;
}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& other) : m_state(other.m_state) {
        if (!m_state) return;
        auto state = m_state->lock();
        ++state->senders;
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
            auto state = m_state->lock();
            if (!state->receiver_alive) return false;
            state->queue.push_back(std::move(value));
        }
        m_state->notify_one();
        return true;
    }

    // Drops this sender now.
    void reset() {
        if (!m_state) return;
        {
            auto state = m_state->lock();
            if (--state->senders == 0) m_state->notify_all();
        }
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
        auto state = m_state->lock();
        state->receiver_alive = false;
        state->queue.clear();
    }

    // Waits for the next value; none once every sender is gone and nothing is queued.
    std::optional<T> recv() {
        auto state = m_state->lock();
        state.wait([](const Queue& q) { return q.ready(); });
        return pop(*state);
    }

    // Waits until `deadline` at most.
    template <class Clock, class Duration>
    RecvStatus recv_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out) {
        auto state = m_state->lock();
        if (!state.wait_until(deadline, [](const Queue& q) { return q.ready(); })) return RecvStatus::TimedOut;
        out = pop(*state);
        return out ? RecvStatus::Value : RecvStatus::Closed;
    }

    std::optional<T> try_recv() {
        auto state = m_state->lock();
        return pop(*state);
    }

    [[nodiscard]] bool closed() {
        auto state = m_state->lock();
        return state->senders == 0 && state->queue.empty();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    using Queue = detail::ChannelQueue<T>;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
    static std::optional<T> pop(Queue& q) {
        if (q.queue.empty()) return std::nullopt;
        T value = std::move(q.queue.front());
        q.queue.pop_front();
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
