/*
 * Covers history.json from text to background upkeep: parsing and serializing records, purging
 * them by age, adding, clearing, and the thread that applies the stored retention. Most tests
 * write a file, run one operation with a fake clock fixed at NOW, and read the result back through
 * load_history or as raw bytes. load_history turns a rejected text into an empty list, so tests of
 * the format itself call parse_history. Additions also depend on the owner marker, and enforcement
 * depends on settings.json in the same folder.
 */
#include "state/history.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "state/history_owner.hpp"
#include "base/files.hpp"
#include "platform/fake/clock.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed time in Unix seconds, the same unit as a record's time, so ages can be set to the exact
// second. It is far larger than the longest retention, so the unsigned subtractions in the tests
// do not wrap.
constexpr std::uint64_t NOW = 1'700'000'000;
constexpr std::uint64_t DAY = 86'400;

// Records default to written here, while the parser takes a missing member as false. Expectations
// for texts without that member therefore pass false explicitly.
Record rec(std::string id, std::uint64_t at, std::string text = "t", bool written = true) {
    return Record{std::move(id), at, std::move(text), written};
}

// Keeps the list order, so comparing ids checks the order of the records as well as which ones are
// left.
std::vector<std::string> ids(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

class HistoryFileTest : public ::testing::Test {
protected:
    test::ScopedAppData appdata;
    fs::path file = appdata.app_dir() / "history.json";
    fs::path aside = appdata.app_dir() / "history.json.unreadable";
    FakeWallClock clock;

    // Set before each test body, so calls that are given this clock see ages relative to NOW and
    // not to the day of the run.
    HistoryFileTest() { clock.set_unix_seconds(static_cast<std::int64_t>(NOW)); }

    void put(const fs::path& path, const std::string& bytes) {
        // The app folder may not exist yet, and creating an existing one is no error.
        fs::create_directories(appdata.app_dir());
        test::write_all(path, bytes);
    }
    void put_records(const std::vector<Record>& records) { put(file, serialize_history(records)); }
    void settings_retention(HistoryRetention retention) {
        Settings s = settings_default();
        s.history_retention = retention;
        // A failed ASSERT leaves just this helper, not the test that called it, but the test is
        // still marked as failed.
        ASSERT_TRUE(write_settings(s).has_value());
    }
};

TEST(HistoryReader, Table) {
    using Records = std::vector<Record>;
    struct Case {
        const char* name;
        std::string text;
        std::optional<Records> expected;  // none: the text is rejected
    };
    // A record is an object or an array of three or four values in the order id, time, text,
    // written. One bad record rejects the whole text. The time must be plain digits up to
    // 18446744073709551615, so -0, 1.0 and 1e3 fail although they are valid JSON numbers. A
    // missing written means false, but an explicit null is an error.
    const Case cases[] = {
        {"empty array", "[]", Records{}},
        {"white space around", " \r\n\t[ ] \n", Records{}},
        {"objects",
         R"([{"id":"a","at":5,"text":"x","written":true},{"id":"b","at":0,"text":"","written":false}])",
         Records{rec("a", 5, "x", true), rec("b", 0, "", false)}},
        {"members in any order, written left out", R"([{"text":"x","at":7,"id":"a"}])",
         Records{rec("a", 7, "x", false)}},
        {"unknown members skipped with their values",
         R"([{"id":"a","extra":{"k":[1,{"z":null}]},"at":1,"text":"x","more":-2.5}])",
         Records{rec("a", 1, "x", false)}},
        {"array of three", R"([["a",3,"x"]])", Records{rec("a", 3, "x", false)}},
        {"array of four", R"([["a",3,"x",true]])", Records{rec("a", 3, "x", true)}},
        {"largest at", R"([["a",18446744073709551615,"x"]])", Records{rec("a", UINT64_MAX, "x", false)}},
        {"array of two", R"([["a",3]])", std::nullopt},
        {"array of five", R"([["a",3,"x",true,1]])", std::nullopt},
        {"second record lacks at", R"([{"id":"a","at":1,"text":"x"},{"id":"b","text":"y"}])", std::nullopt},
        {"missing id", R"([{"at":1,"text":"x"}])", std::nullopt},
        {"key given twice", R"([{"id":"a","at":1,"text":"x","text":"y"}])", std::nullopt},
        {"negative at", R"([{"id":"a","at":-1,"text":"x"}])", std::nullopt},
        {"signed zero at", R"([{"id":"a","at":-0,"text":"x"}])", std::nullopt},
        {"fraction at", R"([{"id":"a","at":1.0,"text":"x"}])", std::nullopt},
        {"exponent at", R"([{"id":"a","at":1e3,"text":"x"}])", std::nullopt},
        {"at beyond 64 bits", R"([["a",18446744073709551616,"x"]])", std::nullopt},
        {"at as a string", R"([{"id":"a","at":"1","text":"x"}])", std::nullopt},
        {"null written", R"([{"id":"a","at":1,"text":"x","written":null}])", std::nullopt},
        {"nested value for a known member", R"([{"id":["a"],"at":1,"text":"x"}])", std::nullopt},
        {"scalar element", R"([{"id":"a","at":1,"text":"x"},3])", std::nullopt},
        {"object at the top", R"({"id":"a","at":1,"text":"x"})", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF[]", std::nullopt},
        {"trailing text", "[] []", std::nullopt},
        {"not UTF-8", "[[\"a\",1,\"\xC3\"]]", std::nullopt},
        {"empty text", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_history(c.text);
        if (c.expected) {
            // Must be an ASSERT: the next line dereferences the result, which is undefined when
            // there is no value.
            ASSERT_TRUE(parsed.has_value()) << c.name;
            EXPECT_EQ(*parsed, *c.expected) << c.name;
        } else {
            EXPECT_FALSE(parsed.has_value()) << c.name;
        }
    }
}

TEST_F(HistoryFileTest, NestingPastTheLimitReadsAsEmpty) {
    // The array and the record are two levels; an unknown member's arrays make up the rest.
    auto file_nesting = [](std::size_t levels) {
        return R"([{"id":"a","at":1,"text":"x","extra":)" + std::string(levels - 2, '[') +
               std::string(levels - 2, ']') + "}]";
    };
    // The limit itself is still accepted, and the line after shows it by reading the record back.
    // Depth counts inside skipped values too, so an unknown member cannot get past the limit.
    put(file, file_nesting(JSON_MAX_DEPTH));
    EXPECT_EQ(ids(load_history()), std::vector<std::string>{"a"});
    put(file, file_nesting(JSON_MAX_DEPTH + 1));
    EXPECT_TRUE(load_history().empty());
    // An empty list from load_history could also mean a missing file, so the parser is asked
    // directly whether it refuses the text.
    EXPECT_FALSE(parse_history(file_nesting(JSON_MAX_DEPTH + 1)).has_value());
}

TEST_F(HistoryFileTest, WrittenCompactlyNewestFirstWithStandardEscapes) {
    ASSERT_TRUE(write_history({rec("n", 9, "line\n\"q\" \\ 中😀\x01", false), rec("o", 1, "x", true)}).has_value());
    EXPECT_EQ(test::read_all(file),
              "[{\"id\":\"n\",\"at\":9,\"text\":\"line\\n\\\"q\\\" \\\\ 中😀\\u0001\",\"written\":false},"
              "{\"id\":\"o\",\"at\":1,\"text\":\"x\",\"written\":true}]");
    EXPECT_EQ(load_history(), (std::vector<Record>{rec("n", 9, "line\n\"q\" \\ 中😀\x01", false), rec("o", 1, "x", true)}));
    // Writing an empty list leaves a file holding an empty array; it does not delete the file.
    ASSERT_TRUE(write_history({}).has_value());
    EXPECT_EQ(test::read_all(file), "[]");
}

TEST_F(HistoryFileTest, NoFileReadsEmptyAndApplyingCreatesIt) {
    EXPECT_TRUE(load_history().empty());
    ASSERT_TRUE(clear_history_file().has_value());
    ASSERT_TRUE(apply_history_retention(HistoryRetention::Days7, clock).has_value());
    EXPECT_EQ(test::read_all(file), "[]");
    // The texts are private, so the new file must be readable and writable by its owner alone. The
    // mask drops the special mode bits and compares the nine permission bits.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(HistoryPurge, RetentionTable) {
    // Each limit has a pair of records: one exactly that old and one a second older. The record
    // from the future guards the unsigned arithmetic, where NOW minus a later time would wrap to a
    // huge age and purge it.
    const std::vector<Record> records = {
        rec("future", NOW + 3600), rec("now", NOW),           rec("1d", NOW - DAY),
        rec("1d+1", NOW - DAY - 1), rec("7d", NOW - 7 * DAY), rec("7d+1", NOW - 7 * DAY - 1),
        rec("30d", NOW - 30 * DAY), rec("30d+1", NOW - 30 * DAY - 1), rec("epoch", 0),
    };
    struct Case {
        HistoryRetention retention;
        std::vector<std::string> kept;
    };
    // A record exactly as old as the limit stays: with one day, 86400 seconds is kept and 86401
    // goes. The remaining records keep their order.
    const Case cases[] = {
        {HistoryRetention::Forever, {"future", "now", "1d", "1d+1", "7d", "7d+1", "30d", "30d+1", "epoch"}},
        {HistoryRetention::Days30, {"future", "now", "1d", "1d+1", "7d", "7d+1", "30d"}},
        {HistoryRetention::Days7, {"future", "now", "1d", "1d+1", "7d"}},
        {HistoryRetention::Day1, {"future", "now", "1d"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(purge_history_by_age(records, c.retention, NOW)), c.kept) << history_retention_str(c.retention);
    }
    // A clock before 1970 reads as 0: nothing has an age then.
    EXPECT_EQ(purge_history_by_age(records, HistoryRetention::Day1, 0).size(), records.size());
}

TEST_F(HistoryFileTest, ApplyRewritesKeptRecordsInCompactObjectForm) {
    // One record in array form and one object with an unknown member, with loose white space, so
    // the rewrite has something to normalize.
    put(file, " [ [\"old\", 1, \"x\"], {\"id\":\"new\",\"extra\":1,\"at\":" + std::to_string(NOW) +
                  ",\"text\":\"y\"} ] ");
    // Forever drops no record but still rewrites the file: both records come out as compact
    // objects, the unknown member is gone and written is spelled out as false.
    ASSERT_TRUE(apply_history_retention(HistoryRetention::Forever, clock).has_value());
    EXPECT_EQ(test::read_all(file), "[{\"id\":\"old\",\"at\":1,\"text\":\"x\",\"written\":false},{\"id\":\"new\",\"at\":" +
                                        std::to_string(NOW) + ",\"text\":\"y\",\"written\":false}]");
    // The first record's time is one second after the epoch, far beyond a day, while the other is
    // as old as NOW and stays.
    ASSERT_TRUE(apply_history_retention(HistoryRetention::Day1, clock).has_value());
    EXPECT_EQ(ids(load_history()), std::vector<std::string>{"new"});
}

TEST_F(HistoryFileTest, NeverDeletesTheFileAndStoresNothing) {
    ASSERT_TRUE(apply_history_retention(HistoryRetention::Never, clock).has_value());  // nothing to delete
    put_records({rec("a", NOW)});
    // Under Never an addition reports success, yet the new record is not stored and the history
    // already on disk is deleted with it.
    ASSERT_TRUE(add_history_record(rec("b", NOW), HistoryRetention::Never, "u1", clock).has_value());
    EXPECT_FALSE(fs::exists(file));
    // The addition above removed the file, so it has to be put back before retention alone can be
    // shown to delete it.
    put_records({rec("a", NOW)});
    ASSERT_TRUE(apply_history_retention(HistoryRetention::Never, clock).has_value());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(HistoryFileTest, AdditionGoesFirstDropsExpiredAndKeepsTwoHundred) {
    // With one day of retention the 10-second-old record stays and the two-day-old one goes in the
    // same write that adds the new record.
    put_records({rec("recent", NOW - 10), rec("stale", NOW - 2 * DAY)});
    ASSERT_TRUE(add_history_record(rec("new", NOW), HistoryRetention::Day1, "u1", clock).has_value());
    EXPECT_EQ(ids(load_history()), (std::vector<std::string>{"new", "recent"}));

    // Starts once at the cap and once above it. With 200 stored, the new record plus r0 to r198
    // make 200 and r199 goes; with 250 stored, r199 to r249 go. All times are equal, so the cut
    // follows list position, not age.
    for (std::size_t stored : {std::size_t{200}, std::size_t{250}}) {
        std::vector<Record> many;
        for (std::size_t i = 0; i < stored; ++i) many.push_back(rec("r" + std::to_string(i), NOW));
        put_records(many);
        ASSERT_TRUE(add_history_record(rec("new", NOW), HistoryRetention::Forever, "u1", clock).has_value());
        auto after = load_history();
        ASSERT_EQ(after.size(), HISTORY_MAX_RECORDS) << stored;
        EXPECT_EQ(after.front().id, "new");
        EXPECT_EQ(after.back().id, "r198");  // the oldest ones went
    }
}

TEST_F(HistoryFileTest, RecordOfAnotherAccountIsDropped) {
    struct Case {
        const char* name;
        std::optional<std::string> marker_of;  // none: no marker file
        const char* user_id;
        bool stored;
    };
    // Without a marker the record is stored, even for an empty user id. Once a marker exists the
    // id has to match it, and an empty id does not match the marker of u2.
    const Case cases[] = {
        {"marker names this account", "u1", "u1", true},
        {"no marker", std::nullopt, "u1", true},
        {"no marker, empty user id", std::nullopt, "", true},
        {"marker names another account", "u2", "u1", false},
        {"marker present, empty user id", "u2", "", false},
    };
    for (const auto& c : cases) {
        put_records({rec("old", NOW)});
        // The cases share one folder, so the marker of the previous case must go before a case
        // that expects none.
        fs::remove(appdata.app_dir() / "history-owner");
        if (c.marker_of) put(appdata.app_dir() / "history-owner", history_owner_marker(*c.marker_of));
        test::LogCapture log;
        // Dropping the record is a success for the caller; the list and the log line show what
        // really happened.
        ASSERT_TRUE(add_history_record(rec("new", NOW), HistoryRetention::Days7, c.user_id, clock).has_value());
        const std::vector<std::string> expected =
            c.stored ? std::vector<std::string>{"new", "old"} : std::vector<std::string>{"old"};
        EXPECT_EQ(ids(load_history()), expected) << c.name;
        // Compares against the negated flag, so a record that was stored must not produce the
        // message either.
        EXPECT_EQ(log.contains("history record dropped: the history belongs to another account"), !c.stored) << c.name;
    }
}

TEST_F(HistoryFileTest, ClearRemovesEveryCopyOfTheText) {
    put_records({rec("a", NOW)});
    put(aside, "[broken");
    // Looks like the temporary file of an interrupted write. It holds part of a text, so clearing
    // has to find it by its name pattern.
    put(appdata.app_dir() / ".history.json.tmp-Ab12Cd", "[{\"id\":\"half");
    put(appdata.app_dir() / "settings.json", "{}");
    ASSERT_TRUE(clear_history_file().has_value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(appdata.app_dir() / ".history.json.tmp-Ab12Cd"));
    // Clearing goes by name and does not empty the folder: settings.json has to stay.
    EXPECT_TRUE(fs::exists(appdata.app_dir() / "settings.json"));
}

TEST_F(HistoryFileTest, FailuresAreReportedWithTheirStep) {
    fs::create_directories(file / "occupied");  // a folder where the file belongs
    auto cleared = clear_history_file();
    ASSERT_FALSE(cleared.has_value());
    EXPECT_TRUE(cleared.error().starts_with("clear history: ")) << cleared.error();
    // Never makes the addition delete the file, so the error comes from the clearing step and
    // carries its prefix.
    auto added = add_history_record(rec("a", NOW), HistoryRetention::Never, "u1", clock);
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(added.error().starts_with("clear history: ")) << added.error();
}

// The writes' failures without a folder are in the state-file tests.
TEST(HistoryWithoutFolder, RetentionFailsAndDeletesSucceed) {
    test::ScopedEnv a("APPDATA", std::nullopt), x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
    // A retention that keeps records has to write and needs a place for the file. The deletes
    // below succeed, because without a folder there is nothing to delete.
    EXPECT_EQ(apply_history_retention(HistoryRetention::Days7).error(), "cannot locate a config directory");
    EXPECT_TRUE(clear_history_file().has_value());
    EXPECT_TRUE(apply_history_retention(HistoryRetention::Never).has_value());
}

TEST_F(HistoryFileTest, ConcurrentAdditionsLoseNothing) {
    // 160 additions in total, below the 200-record cap, so a smaller count at the end means a lost
    // update and not the cut of old records.
    constexpr int THREADS = 8, EACH = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value because the loop changes it while threads run.
        // Each addition reads the list, extends it and writes it back; unless that happens as one
        // step, two threads could start from the same list and one record would vanish.
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                auto added = add_history_record(rec(std::to_string(t) + "-" + std::to_string(i), NOW),
                                                HistoryRetention::Days7, "u1", clock);
                EXPECT_TRUE(added.has_value());
            }
        });
    }
    // All writers must be finished before the count is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_history().size(), static_cast<std::size_t>(THREADS * EACH));
}

TEST_F(HistoryFileTest, EnforcingTakesTheStoredRuleButNotOneFromABrokenFile) {
    put_records({rec("new", NOW), rec("old", NOW - 3 * DAY)});
    // The text names day1 before it breaks off. Applying that would purge the three-day-old
    // record, so enforcement has to return an error and leave both records.
    put(appdata.app_dir() / "settings.json", "{\"history_retention\": \"day1\", broken");
    auto enforced = enforce_history_retention(clock);
    ASSERT_FALSE(enforced.has_value());
    EXPECT_EQ(enforced.error(), "settings.json could not be read");
    EXPECT_EQ(load_history().size(), 2u);

    // With a readable settings file the same call purges, which shows that the broken file alone
    // held it back.
    settings_retention(HistoryRetention::Day1);
    ASSERT_TRUE(enforce_history_retention(clock).has_value());
    EXPECT_EQ(ids(load_history()), std::vector<std::string>{"new"});
}

TEST_F(HistoryFileTest, RetentionThreadSleepsFirstThenEnforcesUntilStopped) {
    put_records({rec("new", NOW), rec("old", NOW - 3 * DAY)});
    settings_retention(HistoryRetention::Day1);
    {
        // With the production interval nothing happens at the start, and a stop ends the wait.
        // (A window for a wrong first run to show: what rightly never happens gives nothing
        // to wait for.)
        std::jthread thread([&](std::stop_token stop) { history_retention_thread({.clock = &clock}, stop); });
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(load_history().size(), 2u);
    }
    std::jthread thread([&](std::stop_token stop) {
        // The short interval lets the first purge come soon. The test polls for the result,
        // because the moment at which the thread runs is not fixed.
        history_retention_thread({.interval = 5ms, .clock = &clock}, stop);
    });
    ASSERT_TRUE(test::eventually([] { return load_history().size() == 1; }, "the retention thread to purge"));
    EXPECT_EQ(ids(load_history()), std::vector<std::string>{"new"});
}

TEST_F(HistoryFileTest, RetentionThreadLogsWhatItCouldNotEnforce) {
    // Valid JSON but not an object, so the settings count as unreadable just like broken text.
    put(appdata.app_dir() / "settings.json", "[1]");
    // Declared before the thread, so the thread is stopped and joined before the capture is
    // destroyed.
    test::LogCapture log;
    std::jthread thread([&](std::stop_token stop) {
        history_retention_thread({.interval = 2ms, .clock = &clock}, stop);
    });
    const std::string line = "history retention not enforced: settings.json could not be read";
    EXPECT_TRUE(test::eventually([&] { return log.contains(line); }, "the retention thread's log line"));
    // A failed enforcement writes nothing, not even the empty list that a successful one creates
    // where no file exists.
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace qf
