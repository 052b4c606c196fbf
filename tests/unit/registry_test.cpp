/*
 * Checks string reads from the registry and the registry that is kept in a JSON file. The string
 * copy is tried on its own first, as a size query followed by a read; the FileRegistry tests then
 * meet the same codes through get_string_value. Writes and deletes go through a key from open_key,
 * and a second instance sees them only by way of the file. For broken input the tests write the
 * file by hand, then look at both the returned code and the bytes left on disk.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "state/autostart.hpp"
#include "base/json.hpp"
#include "platform/fake/registry.hpp"
#include "platform/linux/registry.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::string_literals;

TEST(RegistryString, ReadAsTheOneCallGetterDoes) {
    struct Case {
        const char* name;
        RegistryValue value;
        std::int32_t code;
        std::uint32_t size;      // reported by the size query
        std::u16string text;     // read with a buffer of that size
    };
    // Sizes are in bytes and count a terminating NUL whether or not the data has one: "a\0b\0" is
    // 4 bytes but reports 6, and the empty value reports 2. The 3 bytes of the odd case report 6
    // too, and the lone last byte is read as a whole 'b'.
    const Case cases[] = {
        {"with NUL", {RegistryValueType::String, "a\0b\0\0\0"s}, REGISTRY_OK, 6, u"ab"},
        {"without NUL", {RegistryValueType::String, "a\0b\0"s}, REGISTRY_OK, 6, u"ab"},
        {"empty", {RegistryValueType::String, ""}, REGISTRY_OK, 2, u""},
        {"odd byte count", {RegistryValueType::String, "a\0b"s}, REGISTRY_OK, 6, u"ab"},
        {"another type", {RegistryValueType::ExpandString, "a\0\0\0"s}, REGISTRY_UNSUPPORTED_TYPE, 0, u""},
    };
    for (const auto& c : cases) {
        std::uint32_t size = 0;
        EXPECT_EQ(copy_registry_string(c.value, {}, size), c.code) << c.name;
        if (c.code != REGISTRY_OK) continue;
        EXPECT_EQ(size, c.size) << c.name;
        // Filled with x, so that the text below can end only at a NUL the call itself wrote.
        std::vector<char16_t> buffer(size / 2, u'x');
        ASSERT_EQ(copy_registry_string(c.value, buffer, size), REGISTRY_OK) << c.name;
        EXPECT_EQ(std::u16string(buffer.data()), c.text) << c.name;

        std::uint32_t short_size = size - 2;
        // One unit more than short_size covers, so it is the byte count passed in that falls
        // short. For the empty value short_size is 0, and the spare unit keeps this from looking
        // like a size query.
        std::vector<char16_t> short_buffer(short_size / 2 + 1);
        EXPECT_EQ(copy_registry_string(c.value, short_buffer, short_size), REGISTRY_MORE_DATA) << c.name;
        EXPECT_EQ(short_size, size) << c.name;
    }
}

class FileRegistryTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // The "sub" directory does not exist at first: a write through the registry has to create it,
    // and tests that write the file by hand do so themselves.
    std::filesystem::path file = dir.path() / "sub" / "registry.json";
};

TEST_F(FileRegistryTest, ValuesLastInTheFileAcrossInstances) {
    {
        FileRegistry registry(file);
        EXPECT_FALSE(run_key_present(registry));
        ASSERT_TRUE(set_run_value(registry, Autostart::On, std::filesystem::path("/opt/quillfen/quillfen")).has_value());
    }
    FileRegistry registry(file);
    EXPECT_TRUE(run_key_present(registry));
    std::uint32_t size = 0;
    ASSERT_EQ(registry.get_string_value(RegistryHive::CurrentUser, RUN_KEY_PATH, "Quillfen", {}, size), REGISTRY_OK);
    EXPECT_EQ(size, run_value_data("/opt/quillfen/quillfen").size());
    EXPECT_EQ(registry.get_string_value(RegistryHive::LocalMachine, RUN_KEY_PATH, "Quillfen", {}, size),
              REGISTRY_FILE_NOT_FOUND);

    auto key = registry.open_key(RegistryHive::CurrentUser, RUN_KEY_PATH, RegistryAccess::SetValue);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ((*key)->set_value("Other", {RegistryValueType::Dword, "\x01\0\0\0"s}), REGISTRY_OK);
    EXPECT_EQ(registry.get_string_value(RegistryHive::CurrentUser, RUN_KEY_PATH, "Other", {}, size),
              REGISTRY_UNSUPPORTED_TYPE);
    EXPECT_EQ((*key)->delete_value("Quillfen"), REGISTRY_OK);
    EXPECT_EQ((*key)->delete_value("Quillfen"), REGISTRY_FILE_NOT_FOUND);
    // "Other" is still under the key, so presence depends on the app's own value and not on the
    // key being there.
    EXPECT_FALSE(run_key_present(registry));
}

TEST_F(FileRegistryTest, ABrokenFileOrNoFileFailsEveryCall) {
    std::filesystem::create_directories(file.parent_path());
    test::write_all(file, "{broken");
    FileRegistry broken(file);
    auto opened = broken.open_key(RegistryHive::CurrentUser, RUN_KEY_PATH, RegistryAccess::QueryValue);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), REGISTRY_BAD_DATABASE);
    // Opening for writing succeeds even on a broken file; the error comes from set_value, which
    // has to read the old contents before it can add to them.
    auto writable = broken.open_key(RegistryHive::CurrentUser, RUN_KEY_PATH, RegistryAccess::SetValue);
    ASSERT_TRUE(writable.has_value());
    EXPECT_EQ((*writable)->set_value("Quillfen", FakeRegistry::string_value("x")), REGISTRY_BAD_DATABASE);
    EXPECT_EQ(test::read_all(file), "{broken");  // never replaced

    // A value entry that lacks its type or its data is a broken file too.
    const std::string run_key = "HKEY_CURRENT_USER\\\\Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run";
    for (const char* entry : {R"({"data": ""})", R"({"type": 1})", R"({})"}) {
        test::write_all(file, "{\"" + run_key + "\": {\"Quillfen\": " + entry + "}}");
        FileRegistry registry(file);
        auto key = registry.open_key(RegistryHive::CurrentUser, RUN_KEY_PATH, RegistryAccess::QueryValue);
        ASSERT_TRUE(key.has_value()) << entry;
        EXPECT_EQ((*key)->query_value("Quillfen"), REGISTRY_BAD_DATABASE) << entry;
        std::uint32_t size = 0;
        EXPECT_EQ(registry.get_string_value(RegistryHive::CurrentUser, RUN_KEY_PATH, "Quillfen", {}, size),
                  REGISTRY_BAD_DATABASE)
            << entry;
    }

    FileRegistry nowhere(std::nullopt);
    EXPECT_FALSE(nowhere.open_key(RegistryHive::CurrentUser, RUN_KEY_PATH, RegistryAccess::SetValue).has_value());
    std::uint32_t size = 0;
    // Without a file path a read answers as for a missing value, not as for a broken file.
    EXPECT_EQ(nowhere.get_string_value(RegistryHive::CurrentUser, RUN_KEY_PATH, "Quillfen", {}, size),
              REGISTRY_FILE_NOT_FOUND);
}

TEST_F(FileRegistryTest, AFileNestedPastTheLimitIsABrokenFile) {
    std::filesystem::create_directories(file.parent_path());
    const std::string run_key = "HKEY_CURRENT_USER\\\\Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run";
    // The file, the key and the value entry are three levels; an extra member's arrays make
    // up the rest.
    auto file_nesting = [&](std::size_t levels) {
        // Needs levels of at least 3, as the subtraction is unsigned. With 5 levels the extra
        // member is "[[]]", two arrays inside the three objects.
        return "{\"" + run_key + "\": {\"Quillfen\": {\"type\": 1, \"data\": \"\", \"extra\": " +
               std::string(levels - 3, '[') + std::string(levels - 3, ']') + "}}}";
    };
    test::write_all(file, file_nesting(JSON_MAX_DEPTH));
    FileRegistry registry(file);
    EXPECT_TRUE(run_key_present(registry));

    const std::string too_deep = file_nesting(JSON_MAX_DEPTH + 1);
    test::write_all(file, too_deep);
    // The same instance accepted the file a moment ago; it fails now because the file is read
    // again on each open.
    auto opened = registry.open_key(RegistryHive::CurrentUser, RUN_KEY_PATH, RegistryAccess::QueryValue);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), REGISTRY_BAD_DATABASE);
    auto writable = registry.open_key(RegistryHive::CurrentUser, RUN_KEY_PATH, RegistryAccess::SetValue);
    ASSERT_TRUE(writable.has_value());
    EXPECT_EQ((*writable)->set_value("Quillfen", FakeRegistry::string_value("x")), REGISTRY_BAD_DATABASE);
    EXPECT_EQ(test::read_all(file), too_deep);  // never replaced
}

}  // namespace
}  // namespace qf
