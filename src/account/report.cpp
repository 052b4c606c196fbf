/*
 * Gathers the program's settings and state into one record, turns it into JSON for both the export
 * and the report, and posts the report with the end of the log and a note. Sending reads the
 * stored session once and uses it for the environment as well as the headers. A refusal of that
 * session leads to a second request without it, so one call makes at most two.
 */
#include "account/report.hpp"

#include "account/quota.hpp"
#include "base/build_config.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/system.hpp"
#include "state/history.hpp"
#include "state/hotkey_route.hpp"
#include "state/i18n.hpp"
#include "state/log.hpp"
#include "state/settings.hpp"

namespace qf {

namespace {

constexpr std::string_view PLATFORM = "windows";

std::string_view retention_display_name(HistoryRetention retention) {
    switch (retention) {
        case HistoryRetention::Forever: return "Forever";
        case HistoryRetention::Days30: return "Days30";
        case HistoryRetention::Days7: return "Days7";
        case HistoryRetention::Day1: return "Day1";
        case HistoryRetention::Never: return "Never";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "Days7";
}

std::string unicode_env_var(const char* name) {
    auto value = env_var(name);
    if (!value || !is_valid_utf8(*value)) return {};
    return *value;
}

// Both JSON kinds: insertion order for the export, byte order for the report.
template <class J>
J environment_as(const DiagnosticEnvironment& e) {
    // With OrderedJson the order of these assignments is the order in the export, so a new
    // member's place matters there; the sorted Json ignores it.
    J j = J::object();
    j["app_version"] = e.app_version;
    j["platform"] = e.platform;
    j["hotkey_route"] = e.hotkey_route;
    j["session_type"] = e.session_type;
    j["desktop"] = e.desktop;
    j["hotkey"] = e.hotkey;
    j["target_language"] = e.target_language;
    j["server_max_input_seconds"] = e.server_max_input_seconds ? J(*e.server_max_input_seconds) : J();
    j["commit_ime"] = e.commit_ime;
    j["history_retention"] = e.history_retention;
    j["history_count"] = e.history_count;
    j["autostart"] = e.autostart;
    j["signed_in"] = e.signed_in;
    j["updater_configured"] = e.updater_configured;
    j["accessibility_trusted"] = e.accessibility_trusted;
    return j;
}

std::string previous_log_path(const std::filesystem::path& log_path) {
    // The suffix goes after the whole name: app.log gives app.log.1, with the extension kept.
    std::string previous = log_path.string();
    previous += ".1";
    return previous;
}

}  // namespace

DiagnosticEnvironment diagnostic_environment(CredentialStore& credentials, const AutostartServices& autostart) {
    return diagnostic_environment(load_valid_session(credentials) ? SignedIn::Yes : SignedIn::No, autostart);
}

DiagnosticEnvironment diagnostic_environment(SignedIn signed_in, const AutostartServices& autostart) {
    const Settings settings = load_settings();
    DiagnosticEnvironment e;
    e.app_version = build::VERSION;
    e.platform = PLATFORM;
    e.hotkey_route = hotkey_route_json(hotkey_route());
    e.session_type = unicode_env_var("XDG_SESSION_TYPE");
    e.desktop = unicode_env_var("XDG_CURRENT_DESKTOP");
    e.hotkey = settings.hotkey;
    e.target_language = settings.target_language;
    e.server_max_input_seconds = server_recording_limit();
    e.commit_ime = settings.commit_ime;
    e.history_retention = retention_display_name(settings.history_retention);
    e.history_count = load_history().size();
    e.autostart = read_startup_task_state(autostart);
    e.signed_in = signed_in == SignedIn::Yes;
    return e;
}

OrderedJson diagnostic_environment_json(const DiagnosticEnvironment& environment) {
    return environment_as<OrderedJson>(environment);
}

std::string log_excerpt(const std::optional<std::filesystem::path>& log_path) {
    if (!log_path) return {};
    // Only the tails are read: the files are about a megabyte, but nothing bounds them.
    FileTail older = read_file_tail(previous_log_path(*log_path), REPORT_LOG_MAX_BYTES).value_or(FileTail{});
    FileTail newer = read_file_tail(*log_path, REPORT_LOG_MAX_BYTES).value_or(FileTail{});
    // The older bytes come first, which keeps the text in time order. Only the bytes are moved
    // from; older.size is still needed below.
    std::string joined = std::move(older.bytes);
    joined += newer.bytes;
    // The sizes are those of the whole files, not of the tails. A 700,000-byte predecessor and an
    // empty log join to exactly 655,360 bytes, so the joined length alone would not show that the
    // beginning was cut off.
    if (older.size + newer.size > REPORT_LOG_MAX_BYTES) {
        // Two full tails make 1,310,720 bytes; the first 655,360 go, and nothing of the
        // predecessor remains.
        if (joined.size() > REPORT_LOG_MAX_BYTES) joined.erase(0, joined.size() - REPORT_LOG_MAX_BYTES);
        // Begin at a whole line, unless there is none to begin at.
        if (auto line_feed = joined.find('\n'); line_feed != std::string::npos) joined.erase(0, line_feed + 1);
    }
    return utf8_lossy(joined);
}

std::string report_note(std::string_view note) {
    // Decoding comes first so that the count below sees only well-formed UTF-8; text must outlive
    // trimmed, which is a view.
    const std::string text = utf8_lossy(note);
    const std::string_view trimmed = trim_white_space(text);
    std::size_t end = 0;
    std::size_t chars = 0;
    while (end < trimmed.size()) {
        // Every byte but a continuation byte begins a scalar value.
        if ((static_cast<unsigned char>(trimmed[end]) & 0xC0) != 0x80) {
            // The limit is tested only where a new scalar value begins, so all the bytes of the
            // 2,000th are kept. For é, bytes C3 A9, C3 is counted and A9 is just passed over.
            if (chars == REPORT_NOTE_MAX_CHARS) break;
            ++chars;
        }
        ++end;
    }
    return std::string(trimmed.substr(0, end));
}

Json diagnostic_report(const DiagnosticEnvironment& environment, std::string log, std::string note) {
    Json report = Json::object();
    report["app_version"] = build::VERSION;
    report["build"] = build::BUILD_ID;
    report["environment"] = environment_as<Json>(environment);
    report["log"] = std::move(log);
    report["note"] = std::move(note);
    report["platform"] = PLATFORM;
    return report;
}

Result<ReportReceipt, AppError> post_diagnostic_report(const Api& api, const std::optional<Session>& session,
                                                       const Json& report) {
    auto client = api.client_with_limit(api.timings().report);
    if (!client) return fail(transport_error(client.error()));
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = api.url("/api/v1/diagnostic-reports");
    // Signed out, the report says nothing of who sent it: not even the installation's id.
    if (session) request.headers = signed_in_headers(*session);
    request.json_body = dump_compact(report);
    auto reply = (*client)->send(request);
    if (!reply) return fail(transport_error("diagnostic report request: " + reply.error().message));
    return read_envelope(*reply, "diagnostic report", read_report_receipt);
}

Result<std::string, std::string> send_diagnostic_report(App& app, const AutostartServices& autostart,
                                                        std::string_view note) {
    log_line("diagnostic report: sending");
    // Read once for the report's environment and its headers.
    const auto session = load_valid_session(app.credentials);
    const Json report = diagnostic_report(diagnostic_environment(session ? SignedIn::Yes : SignedIn::No, autostart),
                                          log_excerpt(log_file_path()), report_note(note));
    auto receipt = post_diagnostic_report(app.api, session, report);
    // A refused session does not stop the report, nor is it ended here.
    if (!receipt && receipt.error().kind == ErrorKind::Reauthenticate && session) {
        log_line("diagnostic report: session refused, sending without it");
        // The report is not rebuilt: its environment still says signed_in true. The new result
        // replaces the refusal, so the code or the error handled below is the second request's.
        receipt = post_diagnostic_report(app.api, std::nullopt, report);
    }
    if (receipt) {
        log_line("diagnostic report: sent as " + receipt->report_code);
        return std::move(receipt->report_code);
    }
    const AppError& error = receipt.error();
    log_line("diagnostic report failed: code " + std::to_string(error.code) + " http " + std::to_string(error.status) +
             " " + error.message);
    // The caller gets only the translated text; the code, the status and the raw message go to the
    // log.
    return fail(t(error_i18n_key(error)));
}

}  // namespace qf
