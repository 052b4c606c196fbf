#include "base/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "platform/main_loop.hpp"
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
