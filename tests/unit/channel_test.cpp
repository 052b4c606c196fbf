/*
 * Pins down how a channel ends: it stays open while one copy of the sender lives, hands over what
 * was queued before it reports closing, and refuses a send once the receiver is gone.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenClosesWhenEverySenderIsGone) {
    auto [tx, rx] = make_channel<int>();
    // A copy is a sender of its own, so both have to be reset before the channel can close.
    Sender<int> tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
    tx.reset();
    EXPECT_FALSE(rx.closed());  // one sender left
    tx2.reset();
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.closed());
}

TEST(Channel, DroppingTheLastSenderWakesAWaitingReceiver) {
    auto [tx, rx] = make_channel<int>();
    std::thread dropper([tx = std::move(tx)]() mutable {
        // Time for the receiver to start waiting. Nothing shows a thread asleep; a drop that
        // comes first passes as well.
        std::this_thread::sleep_for(10ms);
        tx.reset();
    });
    std::optional<int> out;
    // The five seconds only bound a lost wake-up; without the drop the status would be TimedOut.
    auto status = rx.recv_until(std::chrono::steady_clock::now() + 5s, out);
    dropper.join();
    EXPECT_EQ(status, RecvStatus::Closed);
}

TEST(Channel, WaitEndsAtTheDeadline) {
    auto [tx, rx] = make_channel<int>();
    std::optional<int> out;
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5ms, out), RecvStatus::TimedOut);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("x"));
}

}  // namespace
}  // namespace qf
