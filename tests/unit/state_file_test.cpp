// The state files through the stores that keep them (settings and history): what a broken
// file does to reading and writing, the failures of a write, and a writer killed mid-write.

#include "state/state_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "base/files.hpp"
#include "platform/fake/clock.hpp"
#include "state/history.hpp"
#include "state/settings.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "support/writer_kill.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Stamps the records and also sets the fake clock. Records are then of age zero, and a seven-day
// retention drops none of them.
constexpr std::uint64_t NOW = 1'700'000'000;

Record rec(std::string id) { return Record{std::move(id), NOW, "dictated words", true}; }

// A file as a store may find it, and whether the store must keep it from being overwritten.
struct Found {
    // How the file is put in place. The byte strings below matter for Bytes and NoReadPermission
    // alone.
    enum class Shape { Nothing, Bytes, NoReadPermission, Folder, DanglingLink };
    const char* name;
    Shape shape;
    // One row serves both stores. Each store picks its own string through a pointer to one of
    // these members.
    std::string settings, history;  // the bytes, by store
    bool broken;

    // Expects the parent folder to exist and nothing to be at `file` yet. For Nothing it leaves
    // the path empty.
    void make(std::string Found::*bytes_of_store, const fs::path& file) const {
        const std::string& bytes = this->*bytes_of_store;
        switch (shape) {
            case Shape::Nothing:
                return;
            case Shape::Bytes:
                test::write_all(file, bytes);
                return;
            case Shape::NoReadPermission:
                test::write_all(file, bytes);
                fs::permissions(file, fs::perms::none);
                return;
            case Shape::Folder:
                fs::create_directories(file);
                // Gives the folder contents, so that the set-aside copy can be recognised as the
                // same folder and not a new empty one.
                test::write_all(file / "kept", "x");
                return;
            case Shape::DanglingLink:
                // The target is relative and does not exist. Following the link finds nothing,
                // although the directory entry itself is there.
                fs::create_symlink("nowhere", file);
                return;
        }
    }
};

// A store of one state file, driven through its public reader and writers.
struct Store {
    // Also part of the error text that a failed write must begin with, as in "write settings: ",
    // so it is more than a label.
    const char* name;
    const char* file;
    const char* aside;
    // Found::make applies this to the row at hand, which lets the same loop drive both stores.
    std::string Found::*bytes;  // its bytes of a row of founds
    std::function<std::optional<fs::path>()> path;
    // The reader gave what stands in for no file, and for a file it could not read (telling
    // so where it can).
    std::function<bool()> reads_no_file;
    std::function<bool()> reads_stand_in;
    // A change as the program makes it, what it leaves in the file, and that the reader sees it.
    std::function<Status()> write;
    std::string written;
    std::function<bool()> reads_written;
    // A second change: it finds the file the first one wrote.
    std::function<Status()> write_again;
    // May equal `written`: for history the second change is a retention pass that has nothing to
    // drop.
    std::string written_again;
    // The plain writer of a whole record or list.
    std::function<Status()> write_whole;

    // The exact log line to count, such as "settings.json could not be read; set aside as
    // settings.json.unreadable".
    [[nodiscard]] std::string set_aside_line() const {
        return std::string(file) + " could not be read; set aside as " + aside;
    }
};

// The history entries keep a reference to the clock, so it must outlive the returned vector. The
// changed settings are local to this function and are therefore captured by value.
std::vector<Store> stores(const WallClock& clock) {
    const Settings changed = [] {
        Settings s = settings_default();
        s.ui_locale = "it";
        return s;
    }();
    // The entries are filled by position, so their order must follow the fields of Store. Two
    // neighbouring functions of the same type could be swapped without a compiler error.
    return {
        {"settings", "settings.json", "settings.json.unreadable", &Found::settings, [] { return settings_path(); },
         [] {
             LoadedSettings loaded = load_settings_checked();
             return loaded.source == SettingsSource::Defaults && loaded.settings == settings_default();
         },
         [] {
             // The settings are the defaults here too, just as with no file, so the source is what
             // tells the two apart. History has no such sign: its reader gives an empty list in
             // both cases, and its two checks are the same.
             LoadedSettings loaded = load_settings_checked();
             return loaded.source == SettingsSource::Unreadable && loaded.settings == settings_default();
         },
         [changed] { return write_settings(changed); }, serialize_settings(changed),
         [changed] {
             LoadedSettings loaded = load_settings_checked();
             return loaded.source == SettingsSource::File && loaded.settings == changed;
         },
         [] { return write_settings(settings_default()); }, serialize_settings(settings_default()),
         [] { return write_settings(settings_default()); }},
        {"history", "history.json", "history.json.unreadable", &Found::history, [] { return history_path(); },
         [] { return load_history().empty(); }, [] { return load_history().empty(); },
         [&clock] { return add_history_record(rec("new"), HistoryRetention::Days7, "u1", clock); },
         serialize_history({rec("new")}), [] { return load_history() == std::vector<Record>{rec("new")}; },
         [&clock] { return apply_history_retention(HistoryRetention::Days7, clock); },
         serialize_history({rec("new")}), [] { return write_history({rec("a")}); }},
    };
}

// What is at `path`, in words: enough to tell that a set-aside copy is what was there.
std::string describe(const fs::path& path) {
    std::error_code ec;
    // Does not follow links, so a dangling link is described as a link instead of as nothing.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return "nothing";
    if (fs::is_symlink(status)) return "a link to " + fs::read_symlink(path, ec).string();
    if (fs::is_directory(status)) {
        std::string out = "a folder holding";
        // The order of directory entries is unspecified. The folders described here hold a single
        // entry, so the text stays comparable.
        for (const auto& entry : fs::directory_iterator(path, ec)) out += " " + entry.path().filename().string();
        return out;
    }
    std::ostringstream out;
    // Permissions print in octal, and std::dec switches back so that the size prints in decimal.
    out << "a file of mode " << std::oct << static_cast<unsigned>(status.permissions() & fs::perms::all) << std::dec
        << " and " << fs::file_size(path, ec) << " bytes";
    // A file without read permission gets no text, yet its mode and size still identify it: "{}"
    // with no permissions gives "a file of mode 0 and 2 bytes".
    if (auto text = read_file(path)) out << ": " << *text;
    return out.str();
}

TEST(StateFile, ABrokenFileIsSetAsideOnceAtTheNextWriteAndNeverOverwritten) {
    using Shape = Found::Shape;
    // Unless a file is missing altogether, anything that does not parse into the expected shape
    // counts as broken. That includes a file of zero bytes, and valid JSON whose top level is an
    // array where an object belongs, or the reverse. The last column decides whether a set-aside
    // copy and a log line are expected.
    const Found founds[] = {
        {"no file", Shape::Nothing, "", "", false},
        {"a good file", Shape::Bytes, "{}", "[]", false},
        {"not JSON", Shape::Bytes, "not json", "not json", true},
        {"cut short", Shape::Bytes, R"({"hotkey": "Alt+Q", "history_retention": "forever",)",
         R"([{"id":"a","at":1,"text":"dictated words"},)", true},
        {"the wrong shape", Shape::Bytes, "[1]", R"({"id":"a","at":1,"text":"x"})", true},
        {"a byte-order mark", Shape::Bytes, "\xEF\xBB\xBF{}", "\xEF\xBB\xBF[]", true},
        {"a key twice", Shape::Bytes, R"({"hotkey": "A", "hotkey": "A"})", R"([{"id":"a","at":1,"text":"x","text":"y"}])",
         true},
        {"empty", Shape::Bytes, "", "", true},
        {"not UTF-8", Shape::Bytes, "{\"hotkey\": \"\xFF\"}", "[[\"a\",1,\"\xC3\"]]", true},
        {"no read permission", Shape::NoReadPermission, "{}", "[]", true},
        {"a folder in its place", Shape::Folder, "", "", true},
        {"a link to nowhere", Shape::DanglingLink, "", "", true},
    };
    FakeWallClock clock;
    clock.set_unix_seconds(static_cast<std::int64_t>(NOW));
    for (const Store& store : stores(clock)) {
        for (const Found& found : founds) {
            // Permissions do not keep the superuser from reading.
            if (found.shape == Shape::NoReadPermission && ::geteuid() == 0) continue;
            const std::string name = std::string(store.name) + ", " + found.name;
            // A new folder for each pair of store and row, so no set-aside copy from one pair is
            // there for the next.
            test::ScopedAppData appdata;
            const fs::path file = appdata.app_dir() / store.file;
            const fs::path aside = appdata.app_dir() / store.aside;
            fs::create_directories(appdata.app_dir());
            found.make(store.bytes, file);
            // Taken before anything reads or writes the file. The copy set aside later is compared
            // with this text.
            const std::string before = describe(file);

            // Reading gives the stand-in and leaves the file as it is.
            EXPECT_TRUE(!found.broken || store.reads_stand_in()) << name;
            EXPECT_EQ(describe(file), before) << name;

            test::LogCapture log;
            ASSERT_TRUE(store.write().has_value()) << name;
            // The same result is expected for every row. A broken file contributes nothing to the
            // new one, and the good ones hold no records or settings of their own.
            EXPECT_EQ(test::read_all(file), store.written) << name;
            // The written file must be readable and writable by its owner alone, whatever mode the
            // earlier file had.
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
                << name;
            EXPECT_TRUE(store.reads_written()) << name;
            // Equal descriptions mean that the entry was moved as it was: a link is still a link,
            // and a file without permissions still has none.
            EXPECT_EQ(describe(aside), found.broken ? before : "nothing") << name;
            EXPECT_EQ(log.count(store.set_aside_line()), found.broken ? 1 : 0) << name;

            // The next write finds a good file: the set-aside copy stays as it is.
            ASSERT_TRUE(store.write_again().has_value()) << name;
            EXPECT_EQ(test::read_all(file), store.written_again) << name;
            EXPECT_EQ(describe(aside), found.broken ? before : "nothing") << name;
            // The log has been captured since before the first write, so a count of 1 here means
            // that the second write added no line.
            EXPECT_EQ(log.count(store.set_aside_line()), found.broken ? 1 : 0) << name;
        }
    }
}

TEST(StateFile, AFailedWriteSaysWhichStepFailedAndWritesNothing) {
    enum class Failure { NoAppDataFolder, FolderCannotBeMade, SetAsidePlaceTaken };
    struct Case {
        const char* name;
        Failure failure;
    };
    const Case cases[] = {
        {"no app-data folder", Failure::NoAppDataFolder},
        {"a folder that cannot be made", Failure::FolderCannotBeMade},
        {"the set-aside copy's place taken", Failure::SetAsidePlaceTaken},
    };
    FakeWallClock clock;
    clock.set_unix_seconds(static_cast<std::int64_t>(NOW));
    for (const Store& store : stores(clock)) {
        for (const auto& c : cases) {
            const std::string name = std::string(store.name) + ", " + c.name;
            test::LogCapture log;
            switch (c.failure) {
                case Failure::NoAppDataFolder: {
                    // All three variables are unset together, so none of them can supply a config
                    // folder and the path must come back empty.
                    test::ScopedEnv a("APPDATA", std::nullopt), x("XDG_CONFIG_HOME", std::nullopt),
                        h("HOME", std::nullopt);
                    EXPECT_EQ(store.path(), std::nullopt) << name;
                    EXPECT_TRUE(store.reads_no_file()) << name;
                    auto written = store.write_whole();
                    ASSERT_FALSE(written.has_value()) << name;
                    EXPECT_EQ(written.error(), "cannot locate a config directory") << name;
                    break;
                }
                case Failure::FolderCannotBeMade: {
                    test::TempDir dir;
                    test::write_all(dir.path() / "plain-file", "x");
                    // The app-data root is a plain file here. No folder can be made beneath it, so
                    // the write fails before it gets to the state file.
                    test::ScopedEnv a("APPDATA", (dir.path() / "plain-file").string());
                    auto written = store.write_whole();
                    ASSERT_FALSE(written.has_value()) << name;
                    EXPECT_TRUE(written.error().starts_with("create config dir: ")) << name << ": " << written.error();
                    EXPECT_EQ(test::read_all(dir.path() / "plain-file"), "x") << name;
                    break;
                }
                case Failure::SetAsidePlaceTaken: {
                    test::ScopedAppData appdata;
                    const fs::path file = appdata.app_dir() / store.file;
                    // A folder that is not empty occupies the set-aside name, so the broken file
                    // cannot be moved there. The write must then give up and leave the broken file
                    // in place, since going on would destroy its contents.
                    fs::create_directories(appdata.app_dir() / store.aside / "occupied");
                    test::write_all(file, "not json");
                    auto written = store.write_whole();
                    ASSERT_FALSE(written.has_value()) << name;
                    EXPECT_TRUE(written.error().starts_with("write " + std::string(store.name) + ": "))
                        << name << ": " << written.error();
                    EXPECT_EQ(test::read_all(file), "not json") << name;
                    break;
                }
            }
            // The line reports a move that took place, so no failed write may log it.
            EXPECT_EQ(log.count(store.set_aside_line()), 0) << name;
        }
    }
}

// A writer killed at any moment leaves the old file or the new one, never a part of either;
// a reader running beside the writer never sees a part either.
TEST(StateFile, AWriterKilledMidWriteNeverLeavesATruncatedFile) {
    // Small files: a write is then mostly system calls, so kills and reads land inside them.
    const Settings settings_a = settings_default();
    // Differs from the first version in more than one field, so a mixture of the two would match
    // neither.
    const Settings settings_b = [] {
        Settings s = settings_default();
        s.ui_locale = "ko";
        s.recent_languages = {"ko", "en", "de"};
        return s;
    }();
    const std::vector<Record> history_a = {Record{"a1", NOW, "first text", true}, Record{"a2", NOW, "second", true}};
    // One record against two, with other texts, so the two files also differ in length.
    const std::vector<Record> history_b = {Record{"b1", NOW, "other words entirely", false}};
    struct Case {
        const char* name;
        const char* aside;
        std::function<Status(bool first)> write;  // the one version or the other
        std::function<bool()> holds_one_or_other;
    };
    const Case cases[] = {
        {"settings", "settings.json.unreadable",
         [&](bool first) { return write_settings(first ? settings_a : settings_b); },
         [&] {
             LoadedSettings seen = load_settings_checked();
             // The source must be checked as well: settings_a equals the defaults, so a missing or
             // unreadable file would otherwise pass for the first version.
             return seen.source == SettingsSource::File && (seen.settings == settings_a || seen.settings == settings_b);
         }},
        {"history", "history.json.unreadable",
         [&](bool first) { return write_history(first ? history_a : history_b); },
         [&] {
             auto path = history_path();
             // The failed Result gives both branches one type, so a missing path and a failed read
             // are handled by the same test below.
             auto text = path ? read_file(*path) : Result<std::string>(fail("no path"));
             if (!text) return false;
             // Parses the file's own bytes rather than calling load_history, which hides a broken
             // file behind an empty list.
             auto parsed = parse_history(*text);
             return parsed && (*parsed == history_a || *parsed == history_b);
         }},
    };
    for (const auto& c : cases) {
        test::ScopedAppData appdata;
        // Puts a whole file in place before the first kill. Without it, a writer killed early
        // could leave no file at all, and the check would fail for that reason.
        ASSERT_TRUE(c.write(true).has_value()) << c.name;
        auto problem = test::kill_writer_repeatedly(
            [&] {
                (void)c.write(false);
                (void)c.write(true);
            },
            c.holds_one_or_other);
        EXPECT_EQ(problem, std::nullopt) << c.name << ": " << problem.value_or("");
        // A write that finds a broken file moves it aside, as the first test shows. No such copy
        // here means that none of the repeated writes met a partial file.
        EXPECT_FALSE(fs::exists(appdata.app_dir() / c.aside)) << c.name;
    }
}

}  // namespace
}  // namespace qf
