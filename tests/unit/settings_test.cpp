/*
 * Fixes the exact bytes of the settings file and the rules for reading it back. The writer
 * produces indented JSON in a set key order and is compared with Python's json module for
 * difficult strings. The reader takes an object or an array by position, and a fault in a known
 * field or in the syntax makes the whole file read as defaults. After parsing, loading applies a
 * one-time change of "forever" to seven days when the migration flag is missing or false. Records
 * coming from the page take a separate path that reports errors and does not migrate.
 */
#include "state/settings.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "base/text.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// The keys keep this order, the indent is two spaces and no newline follows the last brace. The
// migration test further down expects the same bytes.
const std::string DEFAULT_BYTES =
    "{\n"
    "  \"target_language\": \"source\",\n"
    "  \"recent_languages\": [],\n"
    "  \"commit_ime\": true,\n"
    "  \"history_retention\": \"days7\",\n"
    "  \"retention_migrated\": true,\n"
    "  \"hotkey\": \"Ctrl+Alt+Space\",\n"
    "  \"autostart\": true,\n"
    "  \"auto_update\": true,\n"
    "  \"ui_locale\": \"system\"\n"
    "}";

// Starts from the defaults, so an expected record names just the fields that differ. The defaults
// carry a true migration flag, and so do these records unless the change clears it.
Settings with(const std::function<void(Settings&)>& change) {
    Settings s = settings_default();
    change(s);
    return s;
}

// Works on a private data directory. It is not created up front, because one test checks that
// loading leaves it absent.
class SettingsFileTest : public ::testing::Test {
protected:
    // Declared ahead of the two paths, since members are initialized in order and both paths are
    // built from it.
    test::ScopedAppData appdata;
    fs::path file = appdata.app_dir() / "settings.json";
    fs::path aside = appdata.app_dir() / "settings.json.unreadable";

    // Writes raw text past the serializer, so that a test can store files the writer would not
    // produce.
    void put(const std::string& bytes) {
        fs::create_directories(appdata.app_dir());
        test::write_all(file, bytes);
    }
};

TEST_F(SettingsFileTest, DefaultsAreWrittenAsTheseExactBytes) {
    ASSERT_TRUE(write_settings(settings_default()).has_value());
    EXPECT_EQ(test::read_all(file), DEFAULT_BYTES);
}

TEST_F(SettingsFileTest, RecentLanguagesGoOnePerLineIndentedByFour) {
    Settings s = with([](Settings& s) {
        s.recent_languages = {"en", "ja"};
        s.target_language = "ja";
        s.history_retention = HistoryRetention::Never;
        s.commit_ime = false;
    });
    ASSERT_TRUE(write_settings(s).has_value());
    // A list with entries is spread over several lines, while an empty one stays as [] on its
    // key's line.
    EXPECT_EQ(test::read_all(file),
              "{\n"
              "  \"target_language\": \"ja\",\n"
              "  \"recent_languages\": [\n"
              "    \"en\",\n"
              "    \"ja\"\n"
              "  ],\n"
              "  \"commit_ime\": false,\n"
              "  \"history_retention\": \"never\",\n"
              "  \"retention_migrated\": true,\n"
              "  \"hotkey\": \"Ctrl+Alt+Space\",\n"
              "  \"autostart\": true,\n"
              "  \"auto_update\": true,\n"
              "  \"ui_locale\": \"system\"\n"
              "}");
}

// Python's json module, given the same strings, is the reference for the escapes.
TEST(SettingsWriter, MatchesPythonJsonDumpsForAwkwardStrings) {
    Settings s = with([](Settings& s) {
        // The zero byte is added as a separate string because a literal would end at it. The space
        // after \x7f matters too: the "e" of "end" is a hex digit and would be drawn into the
        // escape.
        s.target_language = std::string("ctl \x01\x1f\x7f end") + std::string(1, '\0') + "mid";
        s.hotkey = "quote \" backslash \\ slash / \b\f\n\r\t";
        s.ui_locale = "中文 😀 \xE2\x80\xA8 é";
        s.recent_languages = {"", "zh-Hant-TW", "\"]\n", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"};
        s.commit_ime = false;
        s.auto_update = false;
        s.history_retention = HistoryRetention::Day1;
    });
    // The strings travel as hex arguments, so neither shell quoting nor the zero byte can change
    // them. ensure_ascii=False makes Python leave non-ASCII text as it is, which the settings
    // writer has to match.
    std::string command =
        "python3 -c 'import sys, json\n"
        "a = [bytes.fromhex(x).decode(\"utf-8\") for x in sys.argv[1:]]\n"
        "obj = {\"target_language\": a[0], \"recent_languages\": a[3:], \"commit_ime\": False,\n"
        "       \"history_retention\": \"day1\", \"retention_migrated\": True, \"hotkey\": a[1],\n"
        "       \"autostart\": True, \"auto_update\": False, \"ui_locale\": a[2]}\n"
        "sys.stdout.buffer.write(json.dumps(obj, indent=2, ensure_ascii=False).encode(\"utf-8\"))'";
    // The order must fit the script: a[0] is the target language, a[1] the hotkey, a[2] the
    // interface locale, and everything from a[3] on is the recent list.
    for (const std::string* text : {&s.target_language, &s.hotkey, &s.ui_locale}) command += " '" + to_hex(*text) + "'";
    // The quotes keep the empty first entry as an argument of its own; without them the shell
    // would drop it and the list would come out one short.
    for (const auto& tag : s.recent_languages) command += " '" + to_hex(tag) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string expected;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) expected.append(buffer, n);
    // Without this check a missing or failing python3 would look like a wrong serialization.
    ASSERT_EQ(::pclose(pipe), 0) << "python3 failed";
    EXPECT_EQ(serialize_settings(s), expected);
}

TEST_F(SettingsFileTest, ReaderTable) {
    const Settings defaults = settings_default();
    // The expected result for rows whose one effective setting is commit_ime false.
    const Settings ime_off = with([](Settings& s) { s.commit_ime = false; });
    struct Case {
        const char* name;
        std::string text;
        Settings expected;
    };
    // Many faulty rows also hold a valid commit_ime false. Expecting plain defaults there shows
    // that one bad field discards the good ones as well. Unknown keys are skipped even when
    // repeated, but a known key given twice is a fault, even with equal values. In the rows for
    // "forever" without a true flag the result is days7, which is why they expect the defaults.
    const Case cases[] = {
        {"empty file", "", defaults},
        {"white space only", " \n\t\r ", defaults},
        {"empty object", "{}", defaults},
        {"keys in any order, white space around",
         " \r\n{\"ui_locale\":\"de\",\"commit_ime\":false}\n\t",
         with([](Settings& s) {
             s.ui_locale = "de";
             s.commit_ime = false;
         })},
        {"escaped key name", "{\"commit\\u005fime\": false}", ime_off},
        {"unknown keys skipped whatever they hold",
         "{\"x\": 1, \"x\": {\"a\": [1, {\"b\": null, \"b\": 2}]}, \"Commit_ime\": 5, \"commit_ime\": false, "
         "\"y\": null}",
         ime_off},
        {"byte-order mark", "\xEF\xBB\xBF{\"commit_ime\": false}", defaults},
        {"byte-order mark after white space", " \xEF\xBB\xBF{\"commit_ime\": false}", defaults},
        {"not UTF-8", "{\"commit_ime\": false, \"hotkey\": \"\xFF\"}", defaults},
        {"trailing text", "{\"commit_ime\": false} x", defaults},
        {"second document", "{\"commit_ime\": false}{}", defaults},
        {"unterminated", "{\"commit_ime\": false", defaults},
        {"top-level string", "\"commit_ime\"", defaults},
        {"top-level null", "null", defaults},
        {"repeated key of the nine", "{\"commit_ime\": false, \"hotkey\": \"A\", \"hotkey\": \"A\"}", defaults},
        {"null for a key of the nine", "{\"commit_ime\": false, \"hotkey\": null}", defaults},
        {"boolean as number", "{\"commit_ime\": 0}", defaults},
        {"boolean as string", "{\"ui_locale\": \"de\", \"commit_ime\": \"false\"}", defaults},
        {"string as number", "{\"commit_ime\": false, \"target_language\": 7}", defaults},
        {"language list holding a number", "{\"commit_ime\": false, \"recent_languages\": [\"en\", 1]}", defaults},
        {"language list nesting a list", "{\"commit_ime\": false, \"recent_languages\": [[\"en\"]]}", defaults},
        {"language list as a string", "{\"commit_ime\": false, \"recent_languages\": \"en\"}", defaults},
        {"seven recent languages",
         "{\"recent_languages\": [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\"]}",
         with([](Settings& s) { s.recent_languages = {"a", "b", "c", "d", "e", "f", "g"}; })},
        {"capitalised retention", "{\"commit_ime\": false, \"history_retention\": \"Days7\"}", defaults},
        {"retention as object", "{\"history_retention\": {\"never\": null}}",
         with([](Settings& s) { s.history_retention = HistoryRetention::Never; })},
        {"retention object with a value", "{\"commit_ime\": false, \"history_retention\": {\"never\": 1}}", defaults},
        {"retention object with two members",
         "{\"commit_ime\": false, \"history_retention\": {\"never\": null, \"day1\": null}}", defaults},
        {"retention object with one member twice",
         "{\"commit_ime\": false, \"history_retention\": {\"day1\": null, \"day1\": null}}", defaults},
        {"empty retention object", "{\"commit_ime\": false, \"history_retention\": {}}", defaults},
        {"retention object naming no value", "{\"commit_ime\": false, \"history_retention\": {\"Never\": null}}",
         defaults},
        // The one-time migration of Forever, which only a file without the flag undergoes.
        {"forever without the flag", "{\"history_retention\": \"forever\"}", defaults},
        {"forever with the flag false", "{\"history_retention\": \"forever\", \"retention_migrated\": false}",
         defaults},
        {"forever with the flag true", "{\"history_retention\": \"forever\", \"retention_migrated\": true}",
         with([](Settings& s) { s.history_retention = HistoryRetention::Forever; })},
        {"day1 without the flag stays", "{\"history_retention\": \"day1\"}",
         with([](Settings& s) { s.history_retention = HistoryRetention::Day1; })},
        // The array form: fields by position.
        {"array of a string and a list", "[\"de\", [\"en\"]]",
         with([](Settings& s) {
             // The second position holds the recent languages, so a list fits there; the next row
             // puts a string in that place and is refused.
             s.target_language = "de";
             s.recent_languages = {"en"};
         })},
        {"array of two strings", "[\"de\", \"en\"]", defaults},
        {"array migrating forever", "[\"de\", [], false, \"forever\"]",
         with([](Settings& s) {
             // The array stops after the fourth field, so the flag in fifth place is missing and
             // "forever" becomes days7. That equals the default and needs no line here. The row of
             // nine sets the flag and keeps Forever.
             s.target_language = "de";
             s.commit_ime = false;
         })},
        {"array of nine",
         "[\"fr\", [\"fr\"], false, {\"forever\": null}, true, \"Alt+X\", false, false, \"ja\"]",
         Settings{"fr", {"fr"}, false, HistoryRetention::Forever, true, "Alt+X", false, false, "ja"}},
        {"array of ten", "[\"fr\", [], false, \"day1\", true, \"Alt+X\", false, false, \"ja\", 0]", defaults},
        {"empty array", "[]", defaults},
    };
    for (const auto& c : cases) {
        put(c.text);
        EXPECT_EQ(load_settings(), c.expected) << c.name;
        // Loading hands out a true flag whatever the file said, so callers do not see a record
        // that still awaits migration.
        EXPECT_TRUE(load_settings().retention_migrated) << c.name;
    }
}

TEST(SettingsReader, MissingFlagReadsFalseBeforeTheMigration) {
    auto parsed = parse_settings("[\"de\", [\"en\"]]");
    ASSERT_TRUE(parsed.has_value());
    // Parsing alone reports the flag as absent; turning it to true is the work of the load step.
    // If the parser filled in the default of true, "forever" in an old file would be left
    // unmigrated.
    EXPECT_FALSE(parsed->retention_migrated);
    EXPECT_EQ(parsed->hotkey, "Ctrl+Alt+Space");
}

TEST_F(SettingsFileTest, NoFileGivesDefaultsAndCreatesNothing) {
    EXPECT_EQ(load_settings(), settings_default());
    // The checked form tells a missing file from an unreadable one, though both give the same
    // settings.
    EXPECT_EQ(load_settings_checked().source, SettingsSource::Defaults);
    EXPECT_FALSE(fs::exists(appdata.app_dir()));
}

TEST_F(SettingsFileTest, WrittenRecordReadsBackAndStoresTheFlag) {
    // Forever with a false flag is the pair that would be migrated on reading. The writer stores
    // the flag as true whatever the record holds, so a deliberate Forever lasts.
    Settings s{"pt", {"pt", "ko"}, false, HistoryRetention::Forever, false, "Ctrl+Shift+K", false, false, "ko"};
    ASSERT_TRUE(write_settings(s).has_value());
    Settings stored = s;
    stored.retention_migrated = true;
    EXPECT_EQ(load_settings(), stored);  // Forever survives: the file carries the flag
    EXPECT_EQ(load_settings_checked().source, SettingsSource::File);
    EXPECT_NE(test::read_all(file).find("\"retention_migrated\": true"), std::string::npos);
    // Owner read and write and nothing else, so other accounts on the machine cannot read the
    // file.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsFileTest, ResaveStoresTheMigrationButNeverTouchesABrokenOrMissingFile) {
    // With no file the call succeeds and does not create one.
    ASSERT_TRUE(resave_settings().has_value());
    EXPECT_FALSE(fs::exists(file));

    put("{\"history_retention\": \"forever\", \"future_key\": 1}");
    ASSERT_TRUE(resave_settings().has_value());
    // Forever has become days7 with the flag set, and the unknown key is gone because the file is
    // rewritten from the parsed record.
    EXPECT_EQ(test::read_all(file), DEFAULT_BYTES);

    // The closing brace is missing. Writing defaults over this file would lose what the user could
    // still repair by hand.
    put("{\"history_retention\": \"forever\"");
    ASSERT_TRUE(resave_settings().has_value());
    EXPECT_EQ(test::read_all(file), "{\"history_retention\": \"forever\"");
    EXPECT_FALSE(fs::exists(aside));
}

TEST(HistoryRetentionText, NamesAndErrors) {
    // Each value must come back from its own text, so two values sharing a name or a name the
    // reader lacks would fail here.
    for (auto r : {HistoryRetention::Forever, HistoryRetention::Days30, HistoryRetention::Days7,
                   HistoryRetention::Day1, HistoryRetention::Never}) {
        auto back = history_retention_from_str(history_retention_str(r));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, r);
    }
    EXPECT_EQ(history_retention_str(HistoryRetention::Days30), "days30");
    auto bad = history_retention_from_str("Day1");
    ASSERT_FALSE(bad.has_value());
    // The search is case-sensitive, so the accepted name "day1" in the message does not count as
    // the rejected "Day1".
    EXPECT_EQ(bad.error().find("Day1"), std::string::npos) << "the value read stays out of the text";
    for (const char* name : {"forever", "days30", "days7", "day1", "never"}) {
        EXPECT_NE(bad.error().find(name), std::string::npos) << name;
    }
}

TEST(SettingsFromJson, MissingKeysTakeDefaultsButTheFlagIsFalse) {
    auto s = settings_from_json(Json::parse(R"({"hotkey": "Alt+Z", "extra": [1, 2]})"));
    ASSERT_TRUE(s.has_value()) << s.error();
    // The flag is the one missing key that does not take its default of true. A save can therefore
    // tell that the page did not send it.
    EXPECT_EQ(*s, with([](Settings& s) {
                  s.hotkey = "Alt+Z";
                  s.retention_migrated = false;
              }));
}

TEST(SettingsFromJson, WrongTypesRejectTheWholeRecord) {
    struct Case {
        const char* incoming;
        const char* error_part;  // empty: accepted
    };
    // The last row is an array, a form the file reader accepts by position but this path refuses.
    // The two ways of writing the retention, as text or as an object with one null member, work
    // here as they do in the file.
    const Case cases[] = {
        {R"({"history_retention": "day1"})", ""},
        {R"({"history_retention": {"day1": null}})", ""},
        {R"({"history_retention": 3})", "string or map"},
        {R"({"history_retention": null})", "string or map"},
        {R"({"history_retention": {}})", "map with a single key"},
        {R"({"history_retention": {"day1": null, "never": null}})", "map with a single key"},
        {R"({"history_retention": {"day1": 0}})", "invalid type"},
        {R"({"history_retention": "Day1"})", "history_retention: unknown variant"},
        {R"({"commit_ime": "yes"})", "commit_ime"},
        {R"({"ui_locale": null})", "ui_locale"},
        {R"({"recent_languages": ["en", 3]})", "recent_languages"},
        {R"(["source"])", "invalid type"},
    };
    for (const auto& c : cases) {
        auto s = settings_from_json(Json::parse(c.incoming));
        // An empty error part marks a row that must be accepted; in the others it is a fragment
        // that has to appear somewhere in the message.
        if (std::string(c.error_part).empty()) {
            EXPECT_TRUE(s.has_value()) << c.incoming;
        } else {
            ASSERT_FALSE(s.has_value()) << c.incoming;
            EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.incoming << ": " << s.error();
        }
    }
}

// A file whose unknown member nests too deep is as unreadable as a broken one: defaults,
// and the file is left for the set-aside.
TEST_F(SettingsFileTest, NestingPastTheLimitReadsAsUnreadable) {
    // The top-level object is one level; the unknown member's arrays make up the rest.
    auto file_nesting = [](std::size_t levels) {
        // Three levels give the object plus [[]]. The argument must be at least 1, because levels
        // - 1 is unsigned and would wrap at zero.
        return "{\"hotkey\": \"Alt+Q\", \"extra\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
               "}";
    };
    put(file_nesting(JSON_MAX_DEPTH));
    LoadedSettings at_limit = load_settings_checked();
    EXPECT_EQ(at_limit.source, SettingsSource::File);
    // The hotkey differs from the default, so this shows that the file was really read at the
    // limit and not replaced by defaults.
    EXPECT_EQ(at_limit.settings.hotkey, "Alt+Q");

    const std::string too_deep = file_nesting(JSON_MAX_DEPTH + 1);
    put(too_deep);
    // One level more and the source is Unreadable rather than Defaults, which lets a caller see
    // that a file exists but could not be used.
    EXPECT_EQ(load_settings_checked().source, SettingsSource::Unreadable);
    EXPECT_EQ(load_settings(), settings_default());
    // Two loads have run by now and the bytes are unchanged, so reading does not move or rewrite
    // the file by itself.
    EXPECT_EQ(test::read_all(file), too_deep);
}

}  // namespace
}  // namespace qf
