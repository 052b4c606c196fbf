/*
 * Checks that client_id returns one lasting id, kept in a file in the app's config folder. A
 * usable stored text is returned trimmed; otherwise a new id is made and written. Each test points
 * the environment at a folder of its own first, since client_id takes no path and finds the file
 * through these variables.
 */
#include "account/client_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// After the prefix come 12 + 1 + 3 + 1 + 15 = 32 hex digits, a UUID without dashes. The fixed 4 is
// its version and the digit out of 89ab its variant.
const std::regex NEW_ID("^windows_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");

TEST(ClientId, MakesKeepsAndReturnsTheSameId) {
    test::ScopedAppData appdata;
    ASSERT_FALSE(fs::exists(appdata.app_dir()));
    auto first = client_id();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(std::regex_match(*first, NEW_ID)) << *first;
    const fs::path file = appdata.app_dir() / "client-id";
    EXPECT_EQ(test::read_all(file), *first);  // no line end
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what is left must let only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(client_id(), first);
}

// Any text with something left after trimming is kept, even if it does not look like a generated
// id, so an existing client does not change its identity.
TEST(ClientId, StoredContentTable) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> kept;  // none: replaced by a new id
    };
    const Case cases[] = {
        {"blanks around", "  windows_0123\r\n\t", "windows_0123"},
        {"any other text", "not-an-id at all", "not-an-id at all"},
        {"unicode blanks around", "\xE3\x80\x80id\xC2\xA0", "id"},
        {"empty", "", std::nullopt},
        {"blanks and line ends", " \n\r\n\t ", std::nullopt},
        {"not UTF-8", "\xFF\xFEid", std::nullopt},
    };
    for (const auto& c : cases) {
        test::ScopedAppData appdata;
        fs::create_directories(appdata.app_dir());
        const fs::path file = appdata.app_dir() / "client-id";
        test::write_all(file, c.content);
        auto id = client_id();
        ASSERT_TRUE(id.has_value()) << c.name;
        if (c.kept) {
            EXPECT_EQ(*id, *c.kept) << c.name;
            // The trimming affects the returned id only; the blanks stay in the file.
            EXPECT_EQ(test::read_all(file), c.content) << c.name;  // left as it was
        } else {
            EXPECT_TRUE(std::regex_match(*id, NEW_ID)) << c.name << ": " << *id;
            EXPECT_EQ(test::read_all(file), *id) << c.name;
        }
    }
}

TEST(ClientId, FailuresReturnNoIdAndSayWhy) {
    {
        test::ScopedEnv a("APPDATA", std::nullopt), x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
        EXPECT_EQ(client_id().error(), "cannot locate a config directory");
    }
    {
        test::TempDir dir;
        // A plain file stands where the parent folder should be, so no folder can be made below
        // it.
        test::write_all(dir.path() / "file", "x");
        test::ScopedEnv a("APPDATA", (dir.path() / "file").string());
        auto id = client_id();
        ASSERT_FALSE(id.has_value());
        EXPECT_TRUE(id.error().starts_with("create config dir: ")) << id.error();
    }
    {
        test::ScopedAppData appdata;
        fs::create_directories(appdata.app_dir() / "client-id");  // a folder where the file belongs
        auto id = client_id();
        ASSERT_FALSE(id.has_value());
        EXPECT_TRUE(id.error().starts_with("write client id: ")) << id.error();
    }
}

TEST(ClientId, RandomSourceFailureFailsWithoutWriting) {
    test::ScopedAppData appdata;
    fail_next_random_draws_for_test(1);
    auto id = client_id();
    // Clears the hook, so a failure left unused cannot reach a later test.
    fail_next_random_draws_for_test(0);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().starts_with("random source: ")) << id.error();
    EXPECT_FALSE(fs::exists(appdata.app_dir() / "client-id"));
}

TEST(ClientId, ConcurrentFirstCallsAgreeOnOneId) {
    test::ScopedAppData appdata;
    constexpr int THREADS = 8;
    // Holds all threads back until the last has arrived, so that their first calls overlap.
    std::latch start(THREADS);
    std::vector<std::string> ids(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // If every call failed, all entries would be equal; the comparison with the file below
            // rules that out.
            ids[i] = client_id().value_or("failed");
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(test::read_all(appdata.app_dir() / "client-id"), ids[0]);
}

TEST(UuidSimpleHex, BytesInOrder) {
    std::array<std::uint8_t, 16> b{};
    // Gives 0x00, 0x11, up to 15 * 17 = 255 = 0xff, so a swapped byte or a lost leading zero
    // shows.
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(uuid_simple_hex(b), "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace qf
