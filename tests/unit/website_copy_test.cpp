/*
 * Tests the check that looks for another installed copy of the app and asks the user about it. The
 * check reads the folder and file name from the uninstall entry, the user's hive first and the
 * machine's second, and joins them into a path. If a file is there and no marker exists, it logs
 * the path and shows a message box. Yes opens the installed apps page, while No writes the marker
 * that silences later checks. The first two tests cover the path and registry helpers alone; the
 * fixture runs the whole check on fakes.
 */
#include "state/website_copy.hpp"

#include <gtest/gtest.h>

#include "state/i18n.hpp"
#include "platform/fake/message_box.hpp"
#include "platform/fake/registry.hpp"
#include "platform/fake/url_opener.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
constexpr auto HKCU = RegistryHive::CurrentUser;
constexpr auto HKLM = RegistryHive::LocalMachine;

TEST(WebsiteCopyPath, FolderAndFileRules) {
    struct Case {
        const char* folder;
        const char* file;
        std::optional<std::string> path;
    };
    // The folder loses outer white space, then outer quotes, then trailing backslashes. The order
    // matters: a quoted single backslash is reduced to nothing and so gives no path, while spaces
    // inside the quotes survive. The file name loses only its outer white space.
    const Case cases[] = {
        {"C:\\Apps\\Quillfen", "Quillfen.exe", "C:\\Apps\\Quillfen\\Quillfen.exe"},
        {"  \"C:\\Apps\\Quillfen\\\\\"\t", " Quillfen.exe\r\n", "C:\\Apps\\Quillfen\\Quillfen.exe"},
        {"\"\"C:\\Apps\"\"", "q.exe", "C:\\Apps\\q.exe"},
        {"\xE3\x80\x80" "C:\\Apps\xC2\xA0", "q.exe", "C:\\Apps\\q.exe"},  // Unicode white space
        {"\\\\server\\share\\Quillfen\\", "q.exe", "\\\\server\\share\\Quillfen\\q.exe"},
        {"C:\\My \"Apps\"\\Q", "q.exe", "C:\\My \"Apps\"\\Q\\q.exe"},
        {"\" C:\\Apps \"", "q.exe", " C:\\Apps \\q.exe"},  // white space inside the quotes stays
        {"C:\\Apps", "\"q.exe\"", "C:\\Apps\\\"q.exe\""},    // quotes around the file name stay
        {"\"\\\"", "q.exe", std::nullopt},
        {"  ", "q.exe", std::nullopt},
        {"C:\\Apps", " \t", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(website_copy_path(c.folder, c.file), c.path) << c.folder << " | " << c.file;
}

TEST(ReadUninstallValue, StringsOnlyAndNothingThatChangedBetweenTheCalls) {
    FakeRegistry registry;
    registry.put_string(HKCU, UNINSTALL_KEY_PATH, "InstallLocation", "C:\\Zoë\\");
    EXPECT_EQ(read_uninstall_value(registry, HKCU, "InstallLocation"), "C:\\Zoë\\");
    // The entry was put in the user's hive only, and the lookup must not fall through to the other
    // hive.
    EXPECT_EQ(read_uninstall_value(registry, HKLM, "InstallLocation"), std::nullopt);
    EXPECT_EQ(read_uninstall_value(registry, HKCU, "MainBinaryName"), std::nullopt);

    struct Case {
        const char* name;
        RegistryValue value;
        std::optional<std::string> text;
    };
    // The data is raw UTF-16LE, so "a\0" is one character and a NUL takes two zero bytes. The
    // bytes 00 D8 form 0xD800, half of a surrogate pair, which comes out as U+FFFD (EF BF BD in
    // UTF-8). An empty string is still a value, unlike a missing one or one of another type.
    const Case cases[] = {
        {"stops at the first NUL", {RegistryValueType::String, "a\0\0\0b\0\0\0"s}, "a"},
        {"unpaired surrogate", {RegistryValueType::String, "a\0\x00\xD8\0\0"s}, "a\xEF\xBF\xBD"},
        {"present but empty", {RegistryValueType::String, ""}, ""},
        {"expandable string", {RegistryValueType::ExpandString, "a\0\0\0"s}, std::nullopt},
        {"number", {RegistryValueType::Dword, "\x01\0\0\0"s}, std::nullopt},
    };
    for (const auto& c : cases) {
        registry.put(HKCU, UNINSTALL_KEY_PATH, "V", c.value);
        EXPECT_EQ(read_uninstall_value(registry, HKCU, "V"), c.text) << c.name;
    }

    registry.put_string(HKCU, UNINSTALL_KEY_PATH, "V", "C:\\a");
    // The value is replaced after its size was asked for, so the size no longer matches. The
    // reader must give up and not return a cut path.
    registry.grow_after_size_query(HKCU, UNINSTALL_KEY_PATH, "V", FakeRegistry::string_value("C:\\a\\longer"));
    EXPECT_EQ(read_uninstall_value(registry, HKCU, "V"), std::nullopt);
    // A refused read looks the same to the caller as a missing value.
    registry.fail_get(HKCU, UNINSTALL_KEY_PATH, "V", REGISTRY_ACCESS_DENIED);
    EXPECT_EQ(read_uninstall_value(registry, HKCU, "V"), std::nullopt);
}

class WebsiteCopyTest : public ::testing::Test {
protected:
    // Must stay above `local` and `marker`: members are initialised in the order of declaration,
    // and both paths are built from this one.
    test::TempDir dir;
    fs::path local = dir.path() / "local";
    fs::path marker = local / "website-copy-kept";
    FakeRegistry registry;
    FakeMessageBox box;
    FakeUrlOpener opener;
    test::LogCapture log;

    // The check does not create this folder itself; with a missing one, saving the marker fails.
    WebsiteCopyTest() { fs::create_directories(local); }

    // An uninstall entry under the hive naming "<dir>/<folder>\<file>", made to exist or not.
    std::string install(RegistryHive hive, const std::string& folder, bool exists, const std::string& file = "Q.exe") {
        std::string location = (dir.path() / folder).string();
        registry.put_string(hive, UNINSTALL_KEY_PATH, "InstallLocation", location);
        registry.put_string(hive, UNINSTALL_KEY_PATH, "MainBinaryName", file);
        // Joined by hand with a backslash, as the check does it. On a POSIX system that is an
        // ordinary character, so the file is a single entry named like "user\Q.exe" directly
        // inside `dir`.
        std::string path = location + "\\" + file;
        if (exists) test::write_all(path, "MZ");
        return path;
    }
    // Passing std::nullopt means there is no local folder, and so no place for a marker.
    void check(std::optional<std::string> local_folder) {
        check_website_copy({registry, box, opener, std::move(local_folder)});
    }
    void check() { check(local.string()); }
    // True once any string read was recorded for the hive, whether or not it found a value.
    bool reads(RegistryHive hive) {
        for (const auto& r : registry.string_reads()) {
            if (r.starts_with(registry_hive_name(hive))) return true;
        }
        return false;
    }
};

TEST_F(WebsiteCopyTest, NoCopyMeansNoOutput) {
    // The entry is complete but its file is missing, so the check has to look at the disk and not
    // trust the registry.
    install(HKCU, "gone", false);
    check();
    EXPECT_TRUE(box.shown().empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(WebsiteCopyTest, MachineWideCopyIsFoundWhenTheUsersNamesNoFile) {
    install(HKCU, "stale", false);
    std::string path = install(HKLM, "machine", true);
    box.answer_with(MessageBoxAnswer::No);
    check();
    ASSERT_EQ(box.shown().size(), 1u);
    const auto shown = box.shown()[0];
    EXPECT_EQ(shown.caption, t("store.website_copy_title"));
    EXPECT_EQ(shown.text, t("store.website_copy_body"));
    EXPECT_EQ(shown.flags, 0x50034u);
    EXPECT_EQ(log.lines().front(), "website copy also installed: " + path);
}

TEST_F(WebsiteCopyTest, UsersCopyEndsTheSearch) {
    install(HKCU, "user", true);
    install(HKLM, "machine", true);
    check();
    EXPECT_TRUE(reads(HKCU));
    // Both copies exist, so an untouched machine hive shows that the search stopped at the first
    // hit.
    EXPECT_FALSE(reads(HKLM));
}

TEST_F(WebsiteCopyTest, HiveMissingAValueOrNamingAFolderIsSkipped) {
    box.answer_with(MessageBoxAnswer::Yes);  // writes no marker, so every check asks
    // Only the folder is set here; without MainBinaryName the user's hive gives no path, and the
    // search moves on.
    registry.put_string(HKCU, UNINSTALL_KEY_PATH, "InstallLocation", dir.path().string());
    std::string path = install(HKLM, "machine", true);
    check();
    EXPECT_EQ(log.lines().back(), "website copy also installed: " + path);

    // The entry is now complete, but its path leads to the folder created below. Existing is not
    // enough; it has to be a file.
    registry.put_string(HKCU, UNINSTALL_KEY_PATH, "MainBinaryName", "sub");
    fs::create_directories(dir.path().string() + "\\sub");
    check();
    EXPECT_EQ(log.lines().back(), "website copy also installed: " + path);
    EXPECT_EQ(box.shown().size(), 2u);
}

TEST_F(WebsiteCopyTest, MarkerSilencesTheCheckButTheRegistryIsRead) {
    install(HKCU, "user", true);
    test::write_all(marker, "");
    check();
    // The search comes before the marker lookup, so the registry is read even when the result is
    // silence.
    EXPECT_TRUE(reads(HKCU));
    EXPECT_TRUE(box.shown().empty());
    EXPECT_TRUE(log.lines().empty());

    // A folder of that name counts as the marker too.
    fs::remove(marker);
    fs::create_directories(marker);
    check();
    EXPECT_TRUE(box.shown().empty());
}

TEST_F(WebsiteCopyTest, NoIsRememberedAndLaterStartsStaySilent) {
    install(HKCU, "user", true);
    box.answer_with(MessageBoxAnswer::No);
    check();
    EXPECT_TRUE(log.contains("website copy kept by the user"));
    ASSERT_TRUE(fs::exists(marker));
    // The marker carries no content; its presence alone is the remembered answer.
    EXPECT_EQ(fs::file_size(marker), 0u);
    check();
    EXPECT_EQ(box.shown().size(), 1u);
    EXPECT_TRUE(opener.opened().empty());
}

TEST_F(WebsiteCopyTest, YesOpensInstalledAppsAndAsksAgainNextTime) {
    install(HKCU, "user", true);
    box.answer_with(MessageBoxAnswer::Yes);
    check();
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"ms-settings:appsfeatures"});
    EXPECT_FALSE(fs::exists(marker));
    // A failed open is logged and nothing more. The question came up again because Yes left no
    // marker.
    opener.fail_with("no handler");
    check();
    EXPECT_EQ(box.shown().size(), 2u);
    EXPECT_TRUE(log.contains("installed apps page did not open: no handler"));
}

TEST_F(WebsiteCopyTest, ABoxThatCouldNotBeShownIsNoAnswer) {
    install(HKCU, "user", true);
    // The box returns an error in place of an answer. Treating it as No would write the marker and
    // silence the question for a user who never saw it.
    box.answer_with(fail("no desktop"));
    check();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(log.contains("website copy kept by the user"));
    EXPECT_TRUE(log.contains("website copy question not shown: no desktop"));
    EXPECT_TRUE(opener.opened().empty());
}

TEST_F(WebsiteCopyTest, NoWithoutALocalFolderCannotBeRemembered) {
    install(HKCU, "user", true);
    // No answer is set in this test; the fake box's default acts as No, as the log line below
    // confirms. With nowhere to store it, the second check asks again.
    check(std::nullopt);
    check(std::nullopt);
    EXPECT_EQ(box.shown().size(), 2u);
    EXPECT_TRUE(log.contains("website copy kept by the user"));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(WebsiteCopyTest, MarkerThatCannotBeWrittenIsLogged) {
    install(HKCU, "user", true);
    check((dir.path() / "missing-folder").string());
    bool logged = false;
    // Only the start is compared, since the rest is the error text of the failed write.
    for (const auto& line : log.lines()) logged |= line.starts_with("choice to keep the website copy not saved: ");
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace qf
