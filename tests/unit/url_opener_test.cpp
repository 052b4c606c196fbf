#include "platform/linux/url_opener.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// Long enough for a script that ends at once, even on a busy machine.
constexpr UrlOpenerConfig WAIT_FOR_EXIT{.verdict_wait = 10s};

// An xdg-open of our own, first on PATH, running the given shell body.
class ScriptedXdgOpen {
public:
    explicit ScriptedXdgOpen(const std::string& body)
        : m_path_env("PATH", m_dir.path().string() + ":/usr/bin:/bin") {
        auto script = m_dir.path() / "xdg-open";
        // Its output must not hold the test's pipes open after it outlives the test.
        test::write_all(script, "#!/bin/sh\nexec >/dev/null 2>&1 </dev/null\n" + body + "\n");
        ::chmod(script.c_str(), 0700);
    }

private:
    test::TempDir m_dir;
    test::ScopedEnv m_path_env;
};

TEST(XdgUrlOpener, PassesTheAddressAsOneArgumentWithoutAShell) {
    test::TempDir out;
    ScriptedXdgOpen xdg("printf '%s\\n' \"$#\" \"$1\" > '" + (out.path() / "args").string() + "'");
    const std::string address = "https://example.test/a?b=1&c=$(touch " + (out.path() / "pwned").string() + ");d";
    XdgUrlOpener opener(WAIT_FOR_EXIT);
    ASSERT_TRUE(opener.open(address).has_value());
    EXPECT_EQ(test::read_all(out.path() / "args"), "1\n" + address + "\n");
    EXPECT_FALSE(std::filesystem::exists(out.path() / "pwned"));
}

TEST(XdgUrlOpener, TheHandlerGetsNoDescriptorOfTheProgram) {
    // A socket as the program's libraries open theirs, without close-on-exec, placed above
    // the descriptors a shell takes for itself.
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    int inherited = ::fcntl(socket, F_DUPFD, 100);
    ::close(socket);
    ASSERT_GE(inherited, 100);
    test::TempDir out;
    const std::string fd = "/proc/$$/fd/" + std::to_string(inherited);
    ScriptedXdgOpen xdg("if [ -e " + fd + " ]; then echo held; else echo closed; fi > '" + (out.path() / "fd").string() +
                        "'");
    auto opened = XdgUrlOpener(WAIT_FOR_EXIT).open("https://example.test/");
    ::close(inherited);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(test::read_all(out.path() / "fd"), "closed\n");
}

TEST(XdgUrlOpener, ReportsAQuickFailure) {
    ScriptedXdgOpen xdg("exit 3");
    auto opened = XdgUrlOpener(WAIT_FOR_EXIT).open("https://example.test/");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "xdg-open failed with status 3");
}

TEST(XdgUrlOpener, AHandlerThatKeepsRunningDoesNotHoldTheCaller) {
    ScriptedXdgOpen xdg("sleep 5");
    XdgUrlOpener opener({.verdict_wait = 40ms});
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(opener.open("https://example.test/").has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(XdgUrlOpener, RefusesAnAddressThatReadsAsAnOption) {
    test::TempDir out;
    ScriptedXdgOpen xdg("touch '" + (out.path() / "ran").string() + "'");
    EXPECT_FALSE(XdgUrlOpener().open("--help").has_value());
    EXPECT_FALSE(std::filesystem::exists(out.path() / "ran"));
}

TEST(XdgUrlOpener, MissingProgramFails) {
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());
    EXPECT_FALSE(XdgUrlOpener().open("https://example.test/").has_value());
}

}  // namespace
}  // namespace qf
