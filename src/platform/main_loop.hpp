#pragma once
// The main thread's event loop: it owns every window, the tray and the pages' requests.
// Other threads hand work to it with post or run_on_main.

#include <atomic>
#include <functional>
#include <thread>

#include <asio/io_context.hpp>

#include "base/result.hpp"

namespace qf {

class MainLoop {
public:
    MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Runs the loop on the calling thread, which becomes the main thread, until
    // request_exit; returns the exit code. `on_ready` runs first, on the loop.
    int run(std::function<void()> on_ready = {});

    // Queues `fn` to run on the main thread.
    void post(std::function<void()> fn);

    // Runs `fn` on the main thread and waits for it; runs it at once when called there.
    // Fails when the loop has ended and cannot run it.
    [[nodiscard]] Status run_on_main(std::function<void()> fn);

    [[nodiscard]] bool is_main_thread() const;

    // Ends the loop; run returns `exit_code`.
    void request_exit(int exit_code);
    [[nodiscard]] bool running() const { return m_running.load(); }

    [[nodiscard]] asio::io_context& io() { return m_io; }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::atomic<std::thread::id> m_main_thread{};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_ended{false};
    std::atomic<int> m_exit_code{0};
};

}  // namespace qf
