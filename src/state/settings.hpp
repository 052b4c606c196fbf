#pragma once
// The user's settings: the record, its defaults, and settings.json.
//
// Nothing is kept in memory between calls: every reader parses the file afresh and every
// change is a read-modify-write of the whole file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qf {

enum class HistoryRetention { Forever = 0, Days30 = 1, Days7 = 2, Day1 = 3, Never = 4 };

// "forever", "days30", "days7", "day1", "never".
[[nodiscard]] std::string_view history_retention_str(HistoryRetention retention);

// Exact, case-sensitive match of one of the five strings.
[[nodiscard]] Result<HistoryRetention> history_retention_from_str(std::string_view text);

// Either JSON form: the string, or an object with exactly one member named by the string
// whose value is null.
[[nodiscard]] Result<HistoryRetention> deserialize_history_retention(const Json& value);

// Fields in file order; a value-initialised record holds the defaults.
struct Settings {
    std::string target_language = "source";
    std::vector<std::string> recent_languages;
    bool commit_ime = true;
    HistoryRetention history_retention = HistoryRetention::Days7;
    bool retention_migrated = true;
    std::string hotkey = "Ctrl+Alt+Space";
    bool autostart = true;
    bool auto_update = true;
    std::string ui_locale = "system";

    bool operator==(const Settings&) const = default;
};

inline constexpr const char* SETTINGS_FILE_NAME = "settings.json";
// Where a settings.json that could not be parsed is moved before it would be overwritten.
inline constexpr const char* SETTINGS_UNREADABLE_FILE_NAME = "settings.json.unreadable";

[[nodiscard]] Settings settings_default();

// settings.json in the app-data folder; none when there is no such folder.
[[nodiscard]] std::optional<std::filesystem::path> settings_path();

// The strict reader of the file's text, without the retention migration: the object form
// (unknown keys skipped, a repeated key of the nine rejected) or the array form (at most
// nine elements). Fails on anything else.
[[nodiscard]] Result<Settings> parse_settings(std::string_view text);

// When the file never recorded the migration, a retention of Forever becomes Days7; the
// flag is set in any case.
[[nodiscard]] Settings migrate_settings(Settings settings);

// The exact bytes written to settings.json (the flag stored as true).
[[nodiscard]] std::string serialize_settings(const Settings& settings);

// Where a loaded record came from.
enum class SettingsSource {
    Defaults,    // no folder or no file: the defaults stand for the user's choice
    File,        // parsed from settings.json
    Unreadable,  // settings.json exists but could not be read or parsed
};

struct LoadedSettings {
    Settings settings;
    SettingsSource source = SettingsSource::Defaults;
};

// load_settings, telling where the record came from. A caller that would act on a value
// destructively (the history retention) checks that it did not come from an unreadable file.
[[nodiscard]] LoadedSettings load_settings_checked();

// Never fails, never writes, never logs: a missing or bad file gives the defaults. The
// result is always migrated.
[[nodiscard]] Settings load_settings();

// Writes the whole record (flag stored as true) atomically. An existing settings.json that
// cannot be parsed is first moved aside to settings.json.unreadable, so the user's file is
// never overwritten. Errors: "cannot locate a config directory", "create config dir: ...",
// "write settings: ...".
[[nodiscard]] Status write_settings(const Settings& settings);

// The start-up re-save: a settings.json that parses is written back, which stores the
// migration and any missing key. No file stays no file, and a file that does not parse
// is left as it is (and the history retention stays off) until a change of settings
// writes the file, which sets it aside first.
[[nodiscard]] Status resave_settings();

// Reads a whole record given as a JSON object by a page: keys outside the nine ignored,
// missing keys from the defaults except `retention_migrated`, which becomes false. A wrong
// type rejects the whole object.
[[nodiscard]] Result<Settings> settings_from_json(const Json& incoming);

}  // namespace qf
