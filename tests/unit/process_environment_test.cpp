#include "platform/linux/process_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace qf {
namespace {

// Each variable is set unless the user set it; the launcher's ids leave the environment,
// the startup id kept for GDK.
TEST(ProcessEnvironment, SetsWhatTheUserLeftUnsetAndTakesTheLaunchersIdsOut) {
    const auto settings = program_environment();
    ASSERT_GE(settings.size(), 2u);
    std::vector<std::unique_ptr<test::ScopedEnv>> scoped;
    // The first as the user set it, the others unset.
    for (std::size_t i = 0; i < settings.size(); ++i) {
        std::optional<std::string> value;
        if (i == 0) value = "the user's";
        scoped.push_back(std::make_unique<test::ScopedEnv>(std::string(settings[i].name).c_str(), value));
    }
    test::ScopedEnv startup("DESKTOP_STARTUP_ID", "launcher-7_TIME42");
    test::ScopedEnv autostart("DESKTOP_AUTOSTART_ID", "session-9");

    set_process_environment();

    for (std::size_t i = 0; i < settings.size(); ++i) {
        const char* now = std::getenv(std::string(settings[i].name).c_str());
        ASSERT_NE(now, nullptr) << settings[i].name;
        EXPECT_EQ(std::string(now), i == 0 ? std::string("the user's") : std::string(settings[i].value))
            << settings[i].name;
    }
    EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
    EXPECT_EQ(std::getenv("DESKTOP_AUTOSTART_ID"), nullptr);
    EXPECT_EQ(desktop_startup_id(), std::optional<std::string>("launcher-7_TIME42"));
}

}  // namespace
}  // namespace qf
