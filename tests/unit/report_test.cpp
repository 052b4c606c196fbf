/*
 * Checks how a diagnostic report is put together and sent. The log excerpt joins the older and the
 * current log and keeps the end of them within a byte cap, while the user's note is trimmed and
 * cut by scalar values. The environment is gathered from settings, history, registry, credentials
 * and the quota module, then turned into JSON in two key orders: the record's own for the export,
 * sorted for the report. The last test covers the request itself and the errors it gives when it
 * cannot be sent.
 */
#include "account/report.hpp"

#include <gtest/gtest.h>

#include "account/quota.hpp"
#include "base/build_config.hpp"
#include "platform/fake/credential_store.hpp"
#include "platform/fake/http.hpp"
#include "platform/fake/registry.hpp"
#include "platform/fake/startup_task.hpp"
#include "state/history.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Numbered lines of `line_bytes` bytes each (line feed included) up to `total` bytes; the
// last line may be cut short.
std::string numbered_lines(char tag, std::size_t total, std::size_t line_bytes = 100) {
    std::string out;
    for (std::size_t n = 0; out.size() < total; ++n) {
        std::string line = std::string(1, tag) + std::to_string(n) + " ";
        // Padding to one byte less than the line leaves room for the line feed, so line n starts
        // at byte n × line_bytes. The excerpt tests compute their cut positions from this.
        line.resize(line_bytes - 1, '.');
        out += line + "\n";
    }
    out.resize(total);
    return out;
}

class LogExcerpt : public ::testing::Test {
protected:
    // An absent argument leaves that file as it is and does not delete it, so logs from an earlier
    // call in the same test stay in place.
    void write_logs(const std::optional<std::string>& previous, const std::optional<std::string>& current) {
        if (previous) test::write_all(dir.path() / "quillfen.log.1", *previous);
        if (current) test::write_all(log, *current);
    }
    test::TempDir dir;
    fs::path log = dir.path() / "quillfen.log";
};

TEST_F(LogExcerpt, UpToTheCapBothFilesAreSentWholeOlderFirst) {
    EXPECT_EQ(log_excerpt(std::nullopt), "");
    EXPECT_EQ(log_excerpt(log), "");  // neither file

    write_logs(std::nullopt, "\xEF\xBB\xBF" "1.000 b\n");
    EXPECT_EQ(log_excerpt(log), "\xEF\xBB\xBF" "1.000 b\n") << "no predecessor; the mark stays as U+FEFF";

    write_logs("\xEF\xBB\xBF" "0.000 a\n", "\xEF\xBB\xBF" "1.000 b\n");
    EXPECT_EQ(log_excerpt(log), "\xEF\xBB\xBF" "0.000 a\n\xEF\xBB\xBF" "1.000 b\n");

    // Exactly at the cap: from the first byte, which is no line start here.
    const std::string older = "tail of a line\n" + numbered_lines('a', 400'000 - 15);
    // 400,000 bytes are in the older file, 15 of them the partial line, and this one fills the
    // rest of the cap.
    const std::string newer = numbered_lines('b', REPORT_LOG_MAX_BYTES - 400'000);
    write_logs(older, newer);
    EXPECT_EQ(log_excerpt(log), older + newer);
}

TEST_F(LogExcerpt, AboveTheCapTheLastBytesBeginAtAWholeLine) {
    // 500,000 and 300,000 bytes: the last 655,360 of 800,000 start at byte 144,640, inside
    // the line of bytes 144,600 to 144,699 of the older file.
    const std::string older = numbered_lines('a', 500'000);
    const std::string newer = numbered_lines('b', 300'000);
    write_logs(older, newer);
    const std::string excerpt = log_excerpt(log);
    // The rest of line a1446 is dropped and the excerpt starts with a1447 at byte 144,700, which
    // makes it 60 bytes shorter than the cap.
    EXPECT_EQ(excerpt, older.substr(144'700) + newer);
    EXPECT_TRUE(excerpt.starts_with("a1447 ")) << excerpt.substr(0, 20);

    // A current log beyond the cap on its own: the predecessor is not read into it at all.
    const std::string big = numbered_lines('c', 700'050);
    write_logs(older, big);
    // The last 655,360 of 700,050 bytes start at 44,690, inside line c446, so the excerpt begins
    // with c447 at 44,700. The unfinished last line of 50 bytes is kept.
    EXPECT_EQ(log_excerpt(log), big.substr(44'700));
}

TEST_F(LogExcerpt, WithoutALineFeedTheCutMayFallInsideACharacter) {
    // 300,000 euro signs of three bytes: the last 655,360 bytes begin with the last byte of
    // one, which becomes U+FFFD.
    const std::string euros = repeated("\xE2\x82\xAC", 150'000);
    // Together 900,000 bytes, so the cut is at byte 244,640, two bytes into a sign that starts at
    // 244,638. With no line feed to move on to, the excerpt starts right there: one stray byte,
    // then 655,359 bytes or 218,453 whole signs. Replacing the stray byte by three makes the
    // result two bytes longer than the cap.
    write_logs(euros, euros);
    const std::string excerpt = log_excerpt(log);
    EXPECT_EQ(excerpt, "\xEF\xBF\xBD" + repeated("\xE2\x82\xAC", 218'453));

    // Ill-formed bytes anywhere are replaced, one U+FFFD each.
    write_logs(std::nullopt, "a\xFF" "b\xC3" "\n");
    // The euro signs are still in the older log, so it is emptied here.
    test::write_all(dir.path() / "quillfen.log.1", "");
    EXPECT_EQ(log_excerpt(log), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "\n");
}

TEST(ReportNote, TrimmedAndCutToTwoThousandScalarValues) {
    struct Case {
        const char* name;
        std::string note;
        std::string sent;
    };
    const std::string smile = "\xF0\x9F\x98\x80";  // four bytes, one scalar value
    // The limit counts scalar values, not bytes: 2,000 emoji are 8,000 bytes and stay whole.
    // Trimming comes first and includes the ideographic space U+3000; if the cut came first, the
    // three leading blanks would use up places and the emoji would be lost. A cut may also part a
    // letter from its combining mark, but 2,000 is even, so here 1,000 pairs remain.
    const Case cases[] = {
        {"empty", "", ""},
        {"blanks only", " \t\n\xE3\x80\x80 ", ""},
        {"trimmed", "\xE3\x80\x80  it broke \n", "it broke"},
        {"inner blanks stay", "a  b", "a  b"},
        {"2,000 kept whole", repeated(smile, 2'000), repeated(smile, 2'000)},
        {"2,500 emoji", repeated(smile, 2'500), repeated(smile, 2'000)},
        {"cut after the trim", "   " + repeated("x", 1'999) + smile + "yz", repeated("x", 1'999) + smile},
        {"a combining mark counts on its own", repeated("e\xCC\x81", 1'001), repeated("e\xCC\x81", 1'000)},
    };
    for (const auto& c : cases) EXPECT_EQ(report_note(c.note), c.sent) << c.name;
}

class Environment : public ::testing::Test {
protected:
    // The server's recording limit is held by the quota module for the whole process, so it is
    // cleared on both sides of a test.
    void SetUp() override { reset_quota_module_for_test(); }
    void TearDown() override { reset_quota_module_for_test(); }

    test::ScopedAppData appdata;
    test::ScopedEnv session_type{"XDG_SESSION_TYPE", "wayland"};
    // Not valid UTF-8; the tests expect the desktop to be reported as empty.
    test::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "GNOME\xFF"};
    FakeCredentialStore credentials;
    FakeRegistry registry;
    FakeStartupTaskApi startup_tasks;
    AutostartServices autostart{InstallKind::Plain, registry, startup_tasks};
};

TEST_F(Environment, ReadsEverySourceAfreshAndFallsBackToDefaults) {
    DiagnosticEnvironment defaults{build::VERSION, "windows", "native", "wayland", "", "Ctrl+Alt+Space", "source",
                                   std::nullopt, true, "Days7", 0, false, false, false, true};
    EXPECT_EQ(diagnostic_environment(credentials, autostart), defaults);

    fs::create_directories(appdata.app_dir());
    test::write_all(appdata.app_dir() / "settings.json",
                    R"({"target_language":"de","commit_ime":false,"history_retention":"day1","hotkey":"Alt+Q"})");
    // Both entries count, including the one that was not written.
    test::write_all(appdata.app_dir() / "history.json",
                    R"([{"id":"a","at":1,"text":"x","written":true},{"id":"b","at":2,"text":"y","written":false}])");
    set_server_recording_limit(60);
    registry.put_string(RegistryHive::CurrentUser, RUN_KEY_PATH, RUN_VALUE_NAME, "\"C:\\q.exe\"");
    ASSERT_TRUE(store_session(credentials, Session{"tok", "cid", 4102444800, "a@example.com", "u"}).has_value());

    // Nothing was reset since the first call, so each new value here shows that its source was
    // read again.
    DiagnosticEnvironment e = diagnostic_environment(credentials, autostart);
    EXPECT_EQ(e.target_language, "de");
    EXPECT_EQ(e.hotkey, "Alt+Q");
    EXPECT_FALSE(e.commit_ime);
    EXPECT_EQ(e.history_retention, "Day1");
    EXPECT_EQ(e.history_count, 2u);
    EXPECT_EQ(e.server_max_input_seconds, 60u);
    EXPECT_TRUE(e.autostart);
    EXPECT_TRUE(e.signed_in);
    EXPECT_EQ(diagnostic_environment_json(e)["server_max_input_seconds"], 60);
    // An unknown limit stays in the JSON as null; the key is not left out.
    EXPECT_TRUE(diagnostic_environment_json(defaults)["server_max_input_seconds"].is_null());

    // An expired session is no sign-in.
    ASSERT_TRUE(store_session(credentials, Session{"tok", "cid", 1, "a@example.com", "u"}).has_value());
    EXPECT_FALSE(diagnostic_environment(credentials, autostart).signed_in);
}

TEST_F(Environment, RetentionNamesAreCapitalised) {
    const std::pair<const char*, const char*> names[] = {
        {"forever", "Forever"}, {"days30", "Days30"}, {"days7", "Days7"}, {"day1", "Day1"}, {"never", "Never"}};
    fs::create_directories(appdata.app_dir());
    for (const auto& [stored, shown] : names) {
        test::write_all(appdata.app_dir() / "settings.json",
                        std::string(R"({"history_retention":")") + stored + R"(","retention_migrated":true})");
        EXPECT_EQ(diagnostic_environment(credentials, autostart).history_retention, shown) << stored;
    }
}

std::vector<std::string> keys_of(const OrderedJson& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST_F(Environment, TheExportKeepsTheRecordsOrderAndTheReportSortsEveryObject) {
    const DiagnosticEnvironment e = diagnostic_environment(credentials, autostart);
    EXPECT_EQ(keys_of(diagnostic_environment_json(e)),
              (std::vector<std::string>{"app_version", "platform", "hotkey_route", "session_type", "desktop", "hotkey",
                                        "target_language", "server_max_input_seconds", "commit_ime",
                                        "history_retention", "history_count", "autostart", "signed_in",
                                        "updater_configured", "accessibility_trusted"}));

    const std::string sent = dump_compact(diagnostic_report(e, "log \xE2\x82\xAC", "note"));
    // Parsed with the order of the text kept, as a sorting parser would hide the order that was
    // sent.
    auto report = parse_json_ordered(sent);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(keys_of(*report),
              (std::vector<std::string>{"app_version", "build", "environment", "log", "note", "platform"}));
    EXPECT_EQ(keys_of((*report)["environment"]),
              (std::vector<std::string>{"accessibility_trusted", "app_version", "autostart", "commit_ime", "desktop",
                                        "history_count", "history_retention", "hotkey", "hotkey_route", "platform",
                                        "server_max_input_seconds", "session_type", "signed_in", "target_language",
                                        "updater_configured"}));
    // A literal, unlike build::VERSION in the defaults above, so it has to be changed along with
    // the version.
    EXPECT_EQ((*report)["app_version"], "1.0.4");
    EXPECT_EQ((*report)["build"], build::BUILD_ID);
    EXPECT_EQ((*report)["platform"], "windows");
    EXPECT_EQ((*report)["log"], "log \xE2\x82\xAC");
    // The log text has a space of its own, so the search starts only at the report's last member.
    // The closing brace in the pattern tells this platform from the one inside the environment,
    // which is followed by another key.
    EXPECT_EQ(sent.find_first_of(" \n", sent.find("\"platform\":\"windows\"}")), std::string::npos) << "compact";
}

TEST(PostDiagnosticReport, OwnSixtySecondClientAndFailuresOfKindTransport) {
    FakeHttp http;
    const Api api(http, "https://service.test");
    http.respond_with([](const HttpRequest&) -> Result<HttpResponse, HttpError> {
        return fail(HttpError{HttpErrorKind::Other, "connection refused"});
    });
    auto unsent = post_diagnostic_report(api, std::nullopt, Json::object());
    ASSERT_FALSE(unsent.has_value());
    // The failed request's text gets a prefix saying which request it was; below, a client that
    // cannot be created passes its text on unchanged. Both are transport errors.
    EXPECT_EQ(unsent.error(), transport_error("diagnostic report request: connection refused"));
    ASSERT_EQ(http.sent().size(), 1u);
    EXPECT_EQ(http.sent()[0].time_limit, std::chrono::milliseconds(60'000));
    EXPECT_EQ(http.sent()[0].request.url, "https://service.test/api/v1/diagnostic-reports");
    EXPECT_TRUE(http.sent()[0].request.headers.empty());

    http.fail_clients("no TLS library");
    auto unbuilt = post_diagnostic_report(api, std::nullopt, Json::object());
    ASSERT_FALSE(unbuilt.has_value());
    EXPECT_EQ(unbuilt.error(), transport_error("no TLS library"));
    EXPECT_EQ(error_i18n_key(unbuilt.error()), "error.network");
}

}  // namespace
}  // namespace qf
