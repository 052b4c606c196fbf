#include "platform/main_loop.hpp"

#include <asio/post.hpp>
#include <future>

namespace qf {

MainLoop::MainLoop() : m_work(asio::make_work_guard(m_io)) {}

int MainLoop::run(std::function<void()> on_ready) {
    m_main_thread.store(std::this_thread::get_id());
    m_running.store(true);
    // Before anything queued earlier: work posted while the program was still starting
    // (a later launch's hand-over, say) must find it set up.
    if (on_ready) {
        try {
            on_ready();
        } catch (...) {
            // As for any handler: the loop goes on.
        }
    }
    for (;;) {
        try {
            m_io.run();
            break;
        } catch (...) {
            // A handler that throws must not end the program's loop.
        }
    }
    m_running.store(false);
    m_ended.store(true);
    return m_exit_code.load();
}

void MainLoop::post(std::function<void()> fn) { asio::post(m_io, std::move(fn)); }

Status MainLoop::run_on_main(std::function<void()> fn) {
    if (is_main_thread()) {
        fn();
        return {};
    }
    if (m_ended.load()) return fail("the event loop has ended");
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    // A loop that ends before running the handler never runs it: stop waiting then.
    while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (m_ended.load()) return fail("the event loop has ended");
    }
    return {};
}

bool MainLoop::is_main_thread() const { return m_main_thread.load() == std::this_thread::get_id(); }

void MainLoop::request_exit(int exit_code) {
    m_exit_code.store(exit_code);
    m_work.reset();
    m_io.stop();
}

}  // namespace qf
