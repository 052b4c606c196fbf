#include "support/fake_app.hpp"

#include <chrono>

namespace qf::test {

FakeApp::FakeApp() {
    m_loop_thread = std::thread([this] { main_loop.run(); });
    while (!main_loop.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeApp::~FakeApp() {
    main_loop.request_exit(0);
    m_loop_thread.join();
}

void FakeApp::on_main(const std::function<void()>& fn) { (void)main_loop.run_on_main(fn); }

}  // namespace qf::test
