// The loopback server under the page host: what its delegate keeps of a request or a page
// socket may outlive the server, and a request never answered does not hold its
// connection for ever.

#include "platform/linux/page_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/page_client.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// Keeps every unanswered request and every opened socket for the test to use later.
class KeepingDelegate final : public PageServerDelegate {
public:
    void handle_request(PageRequest, std::function<void(PageReply)> done) override {
        std::lock_guard lock(m_mutex);
        m_answers.push_back(std::move(done));
        m_request_seen.notify_all();
    }
    Result<std::string> accept_socket(const PageRequest&) override { return std::string("page"); }
    void socket_opened(const std::string&, const std::shared_ptr<PageConnection>& connection) override {
        std::lock_guard lock(m_mutex);
        m_sockets.push_back(connection);
        m_request_seen.notify_all();
    }
    void socket_message(const std::string&, const std::shared_ptr<PageConnection>&, std::string) override {}
    void socket_closed(const std::string&, const std::shared_ptr<PageConnection>&) override {}

    // Waits until `requests` requests and `sockets` sockets have arrived.
    bool wait_for(std::size_t requests, std::size_t sockets) {
        std::unique_lock lock(m_mutex);
        return m_request_seen.wait_for(lock, 10s, [&] { return m_answers.size() >= requests && m_sockets.size() >= sockets; });
    }

    std::vector<std::function<void(PageReply)>> take_answers() {
        std::lock_guard lock(m_mutex);
        return std::move(m_answers);
    }
    std::vector<std::shared_ptr<PageConnection>> take_sockets() {
        std::lock_guard lock(m_mutex);
        return std::move(m_sockets);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_request_seen;
    std::vector<std::function<void(PageReply)>> m_answers;
    std::vector<std::shared_ptr<PageConnection>> m_sockets;
};

struct Running {
    explicit Running(PageServerLimits limits = {}) {
        auto listening = PageServer::listen(limits, delegate);
        EXPECT_TRUE(listening.has_value());
        server = std::move(*listening);
        EXPECT_TRUE(server->run().has_value());
        port = server->port();
    }
    KeepingDelegate delegate;
    std::unique_ptr<PageServer> server;
    std::uint16_t port = 0;
};

std::string get_request(std::uint16_t port) { return test::http_get("/page", "127.0.0.1:" + std::to_string(port)); }

TEST(PageServer, WhatTheDelegateKeepsMayOutliveTheServer) {
    auto running = std::make_unique<Running>();
    std::thread client([port = running->port] { (void)test::http_exchange(port, get_request(port)); });
    test::PageClient page;
    ASSERT_TRUE(page.connect(running->port, "/socket", "").has_value());
    ASSERT_TRUE(running->delegate.wait_for(1, 1));
    auto answers = running->delegate.take_answers();
    auto sockets = running->delegate.take_sockets();

    running->server.reset();
    // Answering, sending and closing afterwards reach nothing, and dropping what was kept
    // touches nothing of the stopped server.
    for (auto& answer : answers) answer(PageReply{200, {}, "late"});
    for (auto& socket : sockets) {
        socket->send("late");
        socket->close();
    }
    answers.clear();
    sockets.clear();
    client.join();
    running.reset();
}

TEST(PageServer, ARequestNeverAnsweredEndsItsConnectionAfterTheTimeOut) {
    Running running({.request_timeout = 200ms});
    auto started = std::chrono::steady_clock::now();
    auto answer = test::http_exchange(running.port, get_request(running.port));
    EXPECT_EQ(answer.status, 0);  // closed without an answer, well before the client's own 5 s
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(running.delegate.take_answers().size(), 1u);
}

// In a child running as `uid`: connects, sends a request and reads. Exit code 0 when the
// connection ended without a byte of answer, 1 when something was answered, 2 on a fault.
int request_as_user(std::uint16_t port, uid_t uid) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const char request[] = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::write(fd, request, sizeof request - 1);
        char byte = 0;
        ssize_t got = ::read(fd, &byte, 1);
        ::_exit(got > 0 ? 1 : (got == 0 || errno == ECONNRESET) ? 0 : 2);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 2;
    return WEXITSTATUS(status);
}

TEST(PageServer, AnotherUsersConnectionIsClosedUnheard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Running running;
    EXPECT_EQ(request_as_user(running.port, 65534), 0);
    EXPECT_TRUE(running.delegate.take_answers().empty());
    // Our own user is still heard.
    std::thread client([port = running.port] { (void)test::http_exchange(port, get_request(port)); });
    EXPECT_TRUE(running.delegate.wait_for(1, 0));
    running.server.reset();
    client.join();
}

}  // namespace
}  // namespace qf
