#include "base/task_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "platform/main_loop.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntime, RunsTasksAndTimers) {
    TaskRuntime runtime(2);
    std::promise<int> first, second;
    runtime.spawn([&] { first.set_value(1); });
    auto started = std::chrono::steady_clock::now();
    runtime.spawn_after(20ms, [&] { second.set_value(2); });
    EXPECT_EQ(first.get_future().get(), 1);
    EXPECT_EQ(second.get_future().get(), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
}

TEST(TaskRuntime, CancelledTimerNeverRuns) {
    TaskRuntime runtime(1);
    std::atomic<bool> ran{false};
    auto timer = runtime.spawn_after(30ms, [&] { ran = true; });
    timer.cancel();
    std::promise<void> later;
    runtime.spawn_after(60ms, [&] { later.set_value(); });
    later.get_future().get();
    EXPECT_FALSE(ran);
}

TEST(TaskRuntime, ThrowingTaskDoesNotStopThePool) {
    TaskRuntime runtime(1);
    runtime.spawn([] { throw std::runtime_error("task fault"); });
    std::promise<void> next;
    runtime.spawn([&] { next.set_value(); });
    EXPECT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
}

// Queued work holds at most the bound of threads; what waits starts in the order it came.
TEST(TaskRuntime, QueuedWorkRunsAFewAtATimeInTheOrderItCame) {
    struct Seen {
        int running = 0;
        int most_running = 0;
        std::vector<int> started;
        int released = 0;  // pieces below this number may end
        int finished = 0;
    };
    Guarded<Seen> seen;
    constexpr int PIECES = 6;
    {
        TaskRuntime runtime(1, 2);
        for (int i = 0; i < PIECES; ++i) {
            ASSERT_TRUE(runtime.spawn_queued([&seen, i] {
                auto s = seen.lock();
                s->started.push_back(i);
                s->most_running = std::max(s->most_running, ++s->running);
                seen.notify_all();
                s.wait([i](const Seen& v) { return v.released > i; });
                --s->running;
                ++s->finished;
                seen.notify_all();
            }).has_value());
        }
        // The pieces end one at a time, so one thread at a time is free to take the next.
        for (int ended = 0; ended < PIECES; ++ended) {
            auto s = seen.lock();
            const auto started = static_cast<std::size_t>(std::min(ended + 2, PIECES));
            const bool ready = s.wait_for(5s, [&](const Seen& v) {
                return v.started.size() == started && v.finished == ended;
            });
            EXPECT_TRUE(ready) << ended << " ended";
            s->released = ready ? ended + 1 : PIECES;
            seen.notify_all();
            if (!ready) break;
        }
        auto s = seen.lock();
        ASSERT_TRUE(s.wait_for(5s, [](const Seen& v) { return v.finished == PIECES; }));
        EXPECT_EQ(s->most_running, 2);  // the rest waited without a thread
        // The first two start together, in either order; each later one took the free thread.
        ASSERT_EQ(s->started.size(), 6u);
        EXPECT_EQ(std::min(s->started[0], s->started[1]), 0);
        EXPECT_EQ(std::vector<int>(s->started.begin() + 2, s->started.end()), (std::vector<int>{2, 3, 4, 5}));
    }
}

// The end drops the queued work still waiting and waits for the work that runs, which may
// still use what its owner made before the runtime (here the gate on the test's stack).
TEST(TaskRuntime, ItsEndDropsTheWaitingWorkAndWaitsForTheWorkThatRuns) {
    Guarded<bool> open{false};
    std::atomic<bool> first_ended{false};
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> second_ran{false};
    std::optional<TaskRuntime> runtime(std::in_place, 1, 1);
    ASSERT_TRUE(runtime->spawn_queued([&] {
        auto is_open = open.lock();
        is_open.wait([](bool o) { return o; });
        first_ended = true;
    }).has_value());
    ASSERT_TRUE(runtime->spawn_queued([&second_ran, held = std::move(held)] { second_ran = true; }).has_value());
    // The gate opens once the end has dropped the waiting piece (with what it held), while
    // the end waits for the first.
    std::thread opener([&] {
        EXPECT_TRUE(test::eventually([&] { return watch.expired(); }, "the waiting piece to be dropped"));
        open.set(true);
        open.notify_all();
    });
    runtime.reset();
    EXPECT_TRUE(first_ended);
    EXPECT_FALSE(second_ran);
    opener.join();
}

// Blocking work reaches what the runtime's owner made before it: the end waits for the work
// that runs, and work given once the end has begun never starts.
TEST(TaskRuntime, ItsEndWaitsForTheBlockingWorkThatRuns) {
    Guarded<bool> open{false};
    const auto wait_for_the_gate = [&open] {
        auto is_open = open.lock();
        is_open.wait([](bool o) { return o; });
    };
    std::atomic<bool> ended{false};
    std::atomic<bool> late_ran{false};
    std::optional<TaskRuntime> runtime(std::in_place, 1, 1);
    TaskRuntime* ending = &*runtime;
    // A queued piece waits behind one that waits for the gate: its drop tells that the end
    // has begun.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    ASSERT_TRUE(runtime->spawn_queued(wait_for_the_gate).has_value());
    ASSERT_TRUE(runtime->spawn_queued([held = std::move(held)] {}).has_value());
    ASSERT_TRUE(runtime->spawn_blocking([&] {
        wait_for_the_gate();
        (void)ending->spawn_blocking([&] { late_ran = true; });
        ended = true;
    }).has_value());
    std::thread opener([&] {
        EXPECT_TRUE(test::eventually([&] { return watch.expired(); }, "the end to begin"));
        open.set(true);
        open.notify_all();
    });
    runtime.reset();
    opener.join();
    EXPECT_TRUE(ended) << "the end did not wait for the blocking work";
    // Started, it would have been waited for too.
    EXPECT_FALSE(late_ran) << "blocking work started once the end had begun";
}

// Lanes: queued work of one lane never waits behind another lane's, however long that holds
// its threads; within a lane the bound and the order stay.
TEST(TaskRuntime, QueuedWorkOfOneLaneNeverWaitsBehindAnotherLanes) {
    Guarded<bool> open{false};
    std::promise<void> other_ran;
    std::atomic<bool> held_done{false};
    std::atomic<bool> behind_ran{false};
    std::atomic<bool> behind_early{false};
    {
        TaskRuntime runtime(1, 1);
        ASSERT_TRUE(runtime.spawn_queued(
                               [&] {
                                   auto is_open = open.lock();
                                   is_open.wait([](bool o) { return o; });
                                   held_done = true;
                               },
                               QueueLane{0})
                        .has_value());
        ASSERT_TRUE(runtime.spawn_queued([&] { behind_ran = true; }, QueueLane{0}).has_value());
        ASSERT_TRUE(runtime.spawn_queued(
                               [&] {
                                   behind_early = behind_ran.load();
                                   other_ran.set_value();
                               },
                               QueueLane{1})
                        .has_value());
        EXPECT_EQ(other_ran.get_future().wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(behind_early.load());
        EXPECT_FALSE(runtime.spawn_queued([] {}, QueueLane{QUEUE_LANES}).has_value());
        open.set(true);
        open.notify_all();
        // The lane's next piece follows once its thread is free.
        EXPECT_TRUE(test::eventually([&] { return held_done.load() && behind_ran.load(); }, "the lane's pieces"));
    }
}

TEST(TaskRuntime, AQueuedPieceWhoseThreadCannotStartGivesItsTurnBack) {
    TaskRuntime runtime(1, 1);
    fail_next_thread_spawns_for_test(1);
    EXPECT_FALSE(runtime.spawn_queued([] {}).has_value());
    std::promise<void> ran;
    ASSERT_TRUE(runtime.spawn_queued([&] { ran.set_value(); }).has_value());
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(MainLoop, RunOnMainRunsThereAndWaits) {
    test::FakeApp fake;
    std::thread::id seen;
    ASSERT_TRUE(fake.main_loop.run_on_main([&] { seen = std::this_thread::get_id(); }).has_value());
    EXPECT_NE(seen, std::this_thread::get_id());
    bool was_main = false;
    fake.on_main([&] { was_main = fake.main_loop.is_main_thread(); });
    EXPECT_TRUE(was_main);
    EXPECT_FALSE(fake.main_loop.is_main_thread());
}

TEST(MainLoop, ReadyRunsBeforeWorkPostedWhileStarting) {
    MainLoop loop;
    std::vector<std::string> order;
    loop.post([&] { order.push_back("posted"); });
    int code = loop.run([&] {
        order.push_back("ready");
        loop.post([&] {
            order.push_back("after");
            loop.request_exit(0);
        });
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"ready", "posted", "after"}));
}

TEST(MainLoop, RunReturnsTheRequestedExitCodeAndLaterCallsFail) {
    MainLoop loop;
    int code = loop.run([&] { loop.request_exit(7); });
    EXPECT_EQ(code, 7);
    std::thread other([&] { EXPECT_FALSE(loop.run_on_main([] {}).has_value()); });
    other.join();
}

}  // namespace
}  // namespace qf
