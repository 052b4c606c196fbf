/*
 * Checks how the per-user data folder is picked from three environment variables and then created
 * on disk. The lookup takes no arguments, so each test steers it through APPDATA, XDG_CONFIG_HOME
 * and HOME, which are shared by the whole process.
 */
#include "state/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

TEST(AppDataDir, RootTable) {
    struct Case {
        const char* name;
        std::optional<std::string> appdata, xdg, home;
        std::optional<fs::path> expected;
    };
    // A value counts only when it is an absolute path. With APPDATA "rel/dir" and no
    // XDG_CONFIG_HOME, the lookup falls through to HOME and adds .config, giving
    // /home/u/.config/Quillfen.
    const Case cases[] = {
        {"APPDATA", "/data/roaming", "/xdg", "/home/u", fs::path("/data/roaming/Quillfen")},
        {"trailing separator", "/data/roaming/", std::nullopt, std::nullopt, fs::path("/data/roaming/Quillfen")},
        {"empty APPDATA is not set", "", "/xdg", "/home/u", fs::path("/xdg/Quillfen")},
        {"relative APPDATA is not set", "rel/dir", std::nullopt, "/home/u", fs::path("/home/u/.config/Quillfen")},
        {"nothing known", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"relative everything", "a", "b", "c", std::nullopt},
    };
    for (const auto& c : cases) {
        // All three are set for each row, so the machine's own environment cannot decide a result.
        test::ScopedEnv a("APPDATA", c.appdata), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(app_data_dir(), c.expected) << c.name;
    }
}

// A path cached by the first call would fail the second check.
TEST(AppDataDir, FollowsAChangeOfTheVariable) {
    test::ScopedEnv a("APPDATA", "/one");
    EXPECT_EQ(app_data_dir(), fs::path("/one/Quillfen"));
    ::setenv("APPDATA", "/two", 1);
    EXPECT_EQ(app_data_dir(), fs::path("/two/Quillfen"));
}

TEST(EnsureAppDataDir, CreatesPrivateFolderOrSaysWhy) {
    {
        test::ScopedAppData appdata;
        auto dir = ensure_app_data_dir();
        ASSERT_TRUE(dir.has_value()) << dir.error();
        struct stat st{};
        ASSERT_EQ(::stat(dir->c_str(), &st), 0);
        // The mask drops the file type bits, leaving owner-only permissions.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        test::ScopedEnv a("APPDATA", std::nullopt), x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
        EXPECT_EQ(ensure_app_data_dir().error(), "cannot locate a config directory");
    }
    {
        test::TempDir dir;
        test::write_all(dir.path() / "file", "x");
        // The path is absolute, so locating succeeds; creating a folder beneath a regular file is
        // what fails.
        test::ScopedEnv a("APPDATA", (dir.path() / "file").string());
        auto made = ensure_app_data_dir();
        ASSERT_FALSE(made.has_value());
        EXPECT_TRUE(made.error().starts_with("create config dir: ")) << made.error();
    }
}

}  // namespace
}  // namespace qf
