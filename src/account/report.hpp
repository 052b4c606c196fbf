#pragma once
// Diagnostic reports: the environment record (which the diagnostics export writes too),
// the report with its log excerpt and note, and sending it to the service, with the
// session when one is signed in and once more without it when the service refuses it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/api.hpp"
#include "account/errcode.hpp"
#include "account/payloads.hpp"
#include "account/session_store.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "state/app.hpp"
#include "state/autostart.hpp"

namespace qf {

// The report keeps the end of the log up to this many bytes, and the note up to this many
// Unicode scalar values.
inline constexpr std::size_t REPORT_LOG_MAX_BYTES = 655'360;
inline constexpr std::size_t REPORT_NOTE_MAX_CHARS = 2'000;

// The program's environment and settings, members in the order the export writes them.
struct DiagnosticEnvironment {
    std::string app_version;
    std::string platform;
    std::string hotkey_route;  // "native", "portal", "device" or "manual"
    std::string session_type;  // XDG_SESSION_TYPE; empty when unset or not valid UTF-8
    std::string desktop;       // XDG_CURRENT_DESKTOP, by the same rule
    std::string hotkey;
    std::string target_language;
    std::optional<std::uint32_t> server_max_input_seconds;
    bool commit_ime = true;
    std::string history_retention;  // "Forever", "Days30", "Days7", "Day1" or "Never"
    std::uint64_t history_count = 0;
    bool autostart = false;
    bool signed_in = false;
    bool updater_configured = false;
    bool accessibility_trusted = true;

    bool operator==(const DiagnosticEnvironment&) const = default;
};

// Reads every source afresh: the settings, the talk-key route, the two environment
// variables, the recording limit, the history, the autostart state and the stored session.
// Never fails: a source that cannot be read gives its default.
[[nodiscard]] DiagnosticEnvironment diagnostic_environment(CredentialStore& credentials,
                                                           const AutostartServices& autostart);
// The same for the sign-in state the caller has just read.
[[nodiscard]] DiagnosticEnvironment diagnostic_environment(SignedIn signed_in, const AutostartServices& autostart);

// The record as JSON with its members in the record's order (the export's form).
[[nodiscard]] OrderedJson diagnostic_environment_json(const DiagnosticEnvironment& environment);

// The end of the log: the ".1" predecessor's bytes, then the log's; when together they are
// longer than REPORT_LOG_MAX_BYTES, the last that many, beginning after their first line
// feed when they hold one. Decoded as UTF-8 with U+FFFD for what is ill-formed. A missing or
// unreadable file counts as empty; no path gives the empty text.
[[nodiscard]] std::string log_excerpt(const std::optional<std::filesystem::path>& log_path);

// The note trimmed of Unicode white space and cut to its first REPORT_NOTE_MAX_CHARS.
[[nodiscard]] std::string report_note(std::string_view note);

// {app_version, build, environment, log, note, platform}, every object's members in
// ascending byte order.
[[nodiscard]] Json diagnostic_report(const DiagnosticEnvironment& environment, std::string log, std::string note);

// Sends the report on its own client (the reports' time limit); with a session it carries
// the session's two headers, without one neither. Blocks for the request.
[[nodiscard]] Result<ReportReceipt, AppError> post_diagnostic_report(const Api& api,
                                                                     const std::optional<Session>& session,
                                                                     const Json& report);

// The `send_diagnostic_report` command: builds the report and sends it; a refused session
// is not ended: the same report goes once more without it. Resolves with the report code,
// or rejects with the translated message. Logs "diagnostic report: sending", then
// "...: session refused, sending without it" when it resends, then "...: sent as <code>"
// or "diagnostic report failed: code <code> http <status> <message>". Blocks for the
// requests: run it on a thread of its own.
[[nodiscard]] Result<std::string, std::string> send_diagnostic_report(App& app, const AutostartServices& autostart,
                                                                      std::string_view note);

}  // namespace qf
