/*
 * Starts several UnixSocketSingleInstance objects in one process and checks which becomes the
 * running instance and which hand their launch over to it. A lock file and a socket in the runtime
 * folder decide this, so each fixture test points XDG_RUNTIME_DIR at a temporary folder of its
 * own. Launches that get through reach a Received object, which the test thread waits on. Raw
 * sockets and a killed child process stand in for peers and crashes that the class itself would
 * not produce. The last tests check the message encoding and the choice of folder on their own,
 * without a running instance.
 */
#include "platform/linux/single_instance.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* ID = "com.quillfen.desktop";

// Collects launches from the main loop's thread for the test thread to read. One mutex guards both
// vectors, and entry i of m_on_main belongs to entry i of m_launches because the handler appends
// to both under one lock.
class Received {
public:
    // The returned handler keeps a pointer to this object and a reference to the loop, so both
    // must outlive the instance that holds it.
    LaunchHandler handler(MainLoop& loop) {
        return [this, &loop](Launch launch) {
            {
                // The inner block releases the lock before notify_all, so a woken waiter does not
                // at once block on the mutex.
                std::lock_guard lock(m_mutex);
                m_launches.push_back(std::move(launch));
                m_on_main.push_back(loop.is_main_thread());
            }
            m_changed.notify_all();
        };
    }
    std::vector<Launch> wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        // Gives up after five seconds and returns whatever has arrived, so callers must check the
        // size themselves. With a count of 0 the condition already holds and it returns without
        // waiting.
        m_changed.wait_for(lock, 5s, [&] { return m_launches.size() >= count; });
        return m_launches;
    }
    std::vector<bool> on_main() {
        std::lock_guard lock(m_mutex);
        return m_on_main;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Launch> m_launches;
    std::vector<bool> m_on_main;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    test::TempDir runtime;
    // Needs the path of runtime, so it is declared after it. Destruction runs the other way round:
    // the variable is restored before the folder goes.
    test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
    Received received;  // outlives the app, whose main loop reports to it
    test::FakeApp app;
    const Launch first{{"/opt/quillfen/quillfen"}, "/"};

    // A connection to the running instance's socket, as any local process could make.
    int raw_connect() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = (runtime.path() / (std::string(ID) + ".sock")).string();
        // Copies at most one byte less than the field holds. The struct was zeroed above, so the
        // path stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this function
        // returns an int. The descriptor is handed back even if connecting failed, and the caller
        // closes it.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        return fd;
    }
};

TEST_F(SingleInstanceTest, LaterLaunchesReachTheRunningInstanceOnItsMainThread) {
    UnixSocketSingleInstance running(app.main_loop, ID);
    ASSERT_EQ(running.start(first, received.handler(app.main_loop)).value(), InstanceRole::Running);

    // Arguments are bytes: empty ones, blanks, line feeds and invalid UTF-8 arrive as sent.
    const Launch second{{"/opt/quillfen/quillfen", "toggle", "", "two words", "line\nfeed", "\xff\xfe"},
                        "/home/someone/a folder"};
    const Launch third{{"quillfen"}, ""};
    for (const auto& launch : {second, third}) {
        UnixSocketSingleInstance later(app.main_loop, ID);
        // This handler belongs to the launching side. A launch that is handed over must reach the
        // running instance's handler and not this one.
        auto role = later.start(launch, [](Launch) { ADD_FAILURE() << "a handed-over launch gets nothing"; });
        ASSERT_TRUE(role.has_value()) << role.error();
        EXPECT_EQ(*role, InstanceRole::HandedOver);
    }
    auto launches = received.wait_for(2);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0], second);
    EXPECT_EQ(launches[1], third);
    EXPECT_EQ(received.on_main(), (std::vector<bool>{true, true}));
}

TEST_F(SingleInstanceTest, NextLaunchRunsOnceTheInstanceHasEnded) {
    {
        UnixSocketSingleInstance running(app.main_loop, ID);
        ASSERT_EQ(running.start(first, received.handler(app.main_loop)).value(), InstanceRole::Running);
    }
    // Leaving the block destroyed the running instance, which must take its socket file with it.
    // The lock has to be free too, or the next start would not become Running.
    EXPECT_FALSE(fs::exists(runtime.path() / (std::string(ID) + ".sock")));
    UnixSocketSingleInstance next(app.main_loop, ID);
    EXPECT_EQ(next.start(first, received.handler(app.main_loop)).value(), InstanceRole::Running);
}

TEST_F(SingleInstanceTest, SocketLeftByACrashedInstanceIsReplaced) {
    // These paths are built before the fork, so the child just reads their characters and needs no
    // allocation.
    const fs::path lock_path = runtime.path() / (std::string(ID) + ".lock");
    const fs::path socket_path = runtime.path() / (std::string(ID) + ".sock");
    const fs::path ready = runtime.path() / "ready";
    // A child takes the lock and listens, as a running instance does, and is then killed.
    // It allocates nothing: only system calls between fork and its end.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        // The lock belongs to the open descriptor, so the kernel drops it when the child dies,
        // while the socket file stays on disk. _exit skips destructors and exit handlers, which
        // belong to the parent's test run.
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) ::_exit(1);
        ::close(::open(ready.c_str(), O_WRONLY | O_CREAT, 0600));
        // Keeps the lock and the listening socket open until the kill. The ready file was made
        // after listen succeeded, so the parent cannot kill the child too early.
        for (;;) ::pause();
    }
    ASSERT_TRUE(test::eventually([&] { return fs::exists(ready); }, "the child to listen"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(fs::exists(socket_path));  // the crash left it behind

    // The child has been reaped by now, so its lock is gone and just the stale socket file
    // remains. The start must replace that file, as binding to an existing path fails.
    UnixSocketSingleInstance running(app.main_loop, ID);
    auto role = running.start(first, received.handler(app.main_loop));
    ASSERT_TRUE(role.has_value()) << role.error();
    EXPECT_EQ(*role, InstanceRole::Running);
    UnixSocketSingleInstance later(app.main_loop, ID);
    // An empty handler is enough here, because the handed-over side does not call it. The launch
    // arriving below shows that the new socket accepts connections.
    EXPECT_EQ(later.start(Launch{{"q", "toggle"}, "/"}, {}).value(), InstanceRole::HandedOver);
    EXPECT_EQ(received.wait_for(1).size(), 1u);
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefused) {
    // One more than this process's own user ID, so a peer check that demands this ID cannot match
    // a connection made from here.
    const std::uint32_t someone_else = static_cast<std::uint32_t>(::geteuid()) + 1;
    UnixSocketSingleInstance running(app.main_loop, ID, {.peer_timeout = 200ms, .peer_uid = someone_else});
    ASSERT_EQ(running.start(first, received.handler(app.main_loop)).value(), InstanceRole::Running);
    // This side keeps the default peer_uid, so the refusal comes from the running instance.
    UnixSocketSingleInstance later(app.main_loop, ID, {.peer_timeout = 200ms});
    EXPECT_FALSE(later.start(Launch{{"q", "toggle"}, "/"}, {}).has_value());

    // The launching side checks the running side the same way, before it sends anything.
    UnixSocketSingleInstance trusting(app.main_loop, ID, {.peer_uid = someone_else});
    auto refused = trusting.start(Launch{{"q"}, "/"}, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("another user"), std::string::npos) << refused.error();
    (void)app.main_loop.run_on_main([] {});
    EXPECT_TRUE(received.wait_for(0).empty());
}

TEST_F(SingleInstanceTest, OversizeSilentAndMalformedPeersAreDropped) {
    UnixSocketSingleInstance running(app.main_loop, ID, {.peer_timeout = 100ms, .max_message_bytes = 256});
    ASSERT_EQ(running.start(first, received.handler(app.main_loop)).value(), InstanceRole::Running);

    auto send_raw = [&](const std::string& bytes) {
        int fd = raw_connect();
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char answer = 0;
        // Longer than the instance's 100 ms peer timeout, so a silent peer sees the connection
        // closed before its own wait runs out.
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ssize_t n = ::recv(fd, &answer, 1, 0);
        ::close(fd);
        // True when a single answer byte came back. A closed connection gives 0 and an error or
        // timeout gives -1, and both count as dropped.
        return n == 1;
    };
    // Builds tag, length and body, with the length as four bytes, highest first: 257 becomes 00 00
    // 01 01. The length is passed apart from the body so that a test can announce more bytes than
    // it sends.
    auto frame = [](std::string_view tag, std::uint32_t length, const std::string& body) {
        std::string out(tag);
        for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((length >> shift) & 0xff));
        return out + body;
    };
    const std::string good = encode_launch(Launch{{"q", "toggle"}, "/"});
    EXPECT_TRUE(send_raw(frame(LAUNCH_MESSAGE_TAG, good.size(), good)));  // the frame itself is right
    // One byte above the limit of 256 set for this instance.
    EXPECT_FALSE(send_raw(frame(LAUNCH_MESSAGE_TAG, 257, std::string(257, 'x'))));        // over the limit
    EXPECT_FALSE(send_raw(frame("HTTP", good.size(), good)));                              // not our tag
    EXPECT_FALSE(send_raw(frame(LAUNCH_MESSAGE_TAG, good.size() + 1, good + "!")));        // trailing byte
    EXPECT_FALSE(send_raw(frame(LAUNCH_MESSAGE_TAG, good.size(), good.substr(0, 5))));     // cut short, then silent
    EXPECT_FALSE(send_raw(""));                                                             // silent

    // The instance still serves launches afterwards, and only the good frame got through.
    UnixSocketSingleInstance later(app.main_loop, ID);
    EXPECT_EQ(later.start(Launch{{"q", "last"}, "/"}, {}).value(), InstanceRole::HandedOver);
    auto launches = received.wait_for(2);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].args[1], "toggle");
    EXPECT_EQ(launches[1].args[1], "last");
}

TEST_F(SingleInstanceTest, LaunchTooLongToSendFailsWithoutSending) {
    UnixSocketSingleInstance running(app.main_loop, ID);
    ASSERT_EQ(running.start(first, received.handler(app.main_loop)).value(), InstanceRole::Running);
    // The limit of 64 applies to the sender alone. A single argument of 100 bytes already exceeds
    // it, while the running instance keeps its default limit.
    UnixSocketSingleInstance later(app.main_loop, ID, {.max_message_bytes = 64});
    EXPECT_FALSE(later.start(Launch{{"q", std::string(100, 'a')}, "/"}, {}).has_value());
}

TEST(LaunchMessage, ReaderTakesOnlyWholeMessages) {
    const Launch launch{{"/usr/bin/quillfen", "toggle"}, "/home/u"};
    const std::string body = encode_launch(launch);
    EXPECT_EQ(decode_launch(body).value(), launch);
    EXPECT_EQ(decode_launch(encode_launch(Launch{})).value(), Launch{});

    std::string huge_count = body;
    // The count is four bytes, highest first, so this turns 2 arguments into 0x7f000002. The
    // reader must fail on it instead of trying to read that many.
    huge_count[0] = '\x7f';
    std::string long_arg = body;
    // Bytes 4 to 7 hold the first argument's length, so this changes the lowest byte from 17 to
    // 64.
    long_arg[7] = '\x40';  // first argument's length now runs past the end
    const std::string cases[] = {
        "",                       // no count
        body.substr(0, 3),        // count cut
        body.substr(0, body.size() - 1),  // working folder cut
        body + "x",               // trailing byte
        huge_count,
        long_arg,
        std::string("\x00\x00\x00\x01", 4),  // one argument promised, none there
    };
    // PrintToString escapes bytes that cannot be printed, so a failure shows which case it was.
    for (const auto& bad : cases) EXPECT_FALSE(decode_launch(bad).has_value()) << testing::PrintToString(bad);
}

TEST(SingleInstanceFolder, UsesAPrivateRuntimeFolderElseOneOfItsOwn) {
    test::TempDir runtime;
    test::TempDir tmp;
    test::ScopedEnv tmp_env("TMPDIR", tmp.path().string());
    // The fallback name carries the effective user ID, so users who share a temporary folder get
    // separate ones.
    const fs::path own = tmp.path() / (std::string(ID) + "-" + std::to_string(::geteuid()));

    {
        // Limited to this block, so the cases below set the variable anew. The same folder is
        // accepted here and refused below, once its mode has become 0770.
        test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
        EXPECT_EQ(single_instance_folder(ID).value(), runtime.path());
    }
    struct Case {
        const char* why;
        std::optional<std::string> runtime_dir;
    };
    ::chmod(runtime.path().c_str(), 0770);
    const Case fallbacks[] = {
        {"unset", std::nullopt},
        {"relative", std::string("run/user")},
        {"open to the group", runtime.path().string()},
        {"missing", (runtime.path() / "missing").string()},
    };
    // The fallback folder is not removed between cases. The first case makes it and the later ones
    // must accept it as it stands.
    for (const auto& c : fallbacks) {
        test::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir);
        auto folder = single_instance_folder(ID);
        ASSERT_TRUE(folder.has_value()) << c.why << ": " << folder.error();
        EXPECT_EQ(*folder, own) << c.why;
        struct stat st{};
        // lstat looks at the entry itself, so a link to a private folder would not pass for the
        // folder.
        ASSERT_EQ(::lstat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.why;
    }
}

TEST(SingleInstanceFolder, RefusesAFallbackFolderItCannotTrust) {
    test::TempDir tmp;
    test::TempDir elsewhere;
    test::ScopedEnv tmp_env("TMPDIR", tmp.path().string());
    test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path own = tmp.path() / (std::string(ID) + "-" + std::to_string(::geteuid()));

    fs::create_directory_symlink(elsewhere.path(), own);  // planted link
    EXPECT_FALSE(single_instance_folder(ID).has_value());
    // Removes the link and not the folder it points to, which frees the name for the second case.
    fs::remove(own);
    // The chmod that follows is needed because the umask can take bits away from mkdir's mode:
    // with 077 this would come out as 0700, a folder that is accepted.
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);  // readable by others
    ::chmod(own.c_str(), 0755);
    EXPECT_FALSE(single_instance_folder(ID).has_value());
}

}  // namespace
}  // namespace qf
