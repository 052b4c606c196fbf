/*
 * Turns the text of settings.json into a Settings record and back, and builds the same record from
 * a JSON value sent by a page. Loading runs from the state file through parse_settings, whose
 * streaming reader fills the record event by event, and then through migrate_settings. Saving
 * serialises the whole record and gives the state-file helper the parser as well, so that it can
 * judge the file already there. Field numbers and retention numbers double as indexes into the
 * name tables, so tables and enums must keep the same order.
 */
#include "state/settings.hpp"

#include <array>
#include <cstdint>

#include "state/state_file.hpp"
#include "base/text.hpp"

namespace qf {

namespace fs = std::filesystem;

namespace {

constexpr StateFile SETTINGS_STATE_FILE{SETTINGS_FILE_NAME, SETTINGS_UNREADABLE_FILE_NAME, "settings"};

// The index is the enumerator's value, and both conversions below cast between the two: Day1 is 3
// and "day1" stands at index 3. A new retention needs the same position in both places.
constexpr std::array<std::string_view, 5> RETENTION_NAMES = {"forever", "days30", "days7", "day1", "never"};

// The nine keys in file order; the index is the field.
enum class Field : std::size_t {
    TargetLanguage,
    RecentLanguages,
    CommitIme,
    HistoryRetention,
    RetentionMigrated,
    Hotkey,
    Autostart,
    AutoUpdate,
    UiLocale,
    Unknown,
};
// Unknown is not counted, so its own value is 9, one past the last valid index. The order of the
// names also gives the array form its meaning: moving one would make existing array files read
// differently.
constexpr std::size_t FIELD_COUNT = 9;
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {
    "target_language", "recent_languages", "commit_ime", "history_retention", "retention_migrated",
    "hotkey",          "autostart",        "auto_update", "ui_locale",
};

Field field_named(std::string_view name) {
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
        if (FIELD_NAMES[i] == name) return static_cast<Field>(i);
    }
    return Field::Unknown;
}

// What a field holds when its key is absent: the defaults, except that an absent flag means
// the migration has not run on this file.
Settings absent_values() {
    Settings s = settings_default();
    s.retention_migrated = false;
    return s;
}

// A streaming reader of settings.json. It sees every member of the top-level object (or
// element of the top-level array) before any of them is merged, so it can reject a repeated
// key of the nine while skipping unknown members whatever they hold.
class SettingsSax {
public:
    using J = Json;

    // Filled in place while parsing, so a key that never appears keeps its absent value. After a
    // failed parse it may be half filled, and parse_settings then discards it.
    Settings result = absent_values();

    bool null() { return scalar(Scalar::Null); }
    // The value is parked in a member before the call, because scalar() is told only the kind and
    // fetches the value once it knows the field.
    bool boolean(bool value) {
        m_bool = value;
        return scalar(Scalar::Bool);
    }
    // No field takes a number, so the value itself is dropped. Other passes only under an unknown
    // key or inside a skipped value.
    bool number_integer(J::number_integer_t) { return scalar(Scalar::Other); }
    bool number_unsigned(J::number_unsigned_t) { return scalar(Scalar::Other); }
    bool number_float(J::number_float_t, const J::string_t&) { return scalar(Scalar::Other); }
    bool binary(J::binary_t&) { return false; }
    bool string(J::string_t& value) {
        m_string = std::move(value);
        return scalar(Scalar::String);
    }

    bool start_object(std::size_t) { return start(Container::Object); }
    bool start_array(std::size_t) { return start(Container::Array); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

    // Returning false from a handler stops the parse. What a key means depends on where it stands:
    // anything goes inside a skipped value, a retention name is needed inside the retention
    // object, and at the top level it selects the field for the next value.
    bool key(J::string_t& name) {
        if (m_nested == Nested::Skip) return true;
        if (m_nested == Nested::RetentionObject) {
            // Counting keys rather than distinct names also rejects the same name given twice. The
            // retention is only pending here, since its value has yet to prove null.
            if (++m_retention_members != 1) return false;
            auto retention = history_retention_from_str(name);
            if (!retention) return false;
            m_retention_pending = *retention;
            return true;
        }
        if (m_nested != Nested::None || m_depth != 1 || m_form != Container::Object) return false;
        m_current = field_named(name);
        if (m_current == Field::Unknown) return true;
        // Unknown has returned above, so the index stays within m_seen. The mark is set before the
        // value arrives, so a second "hotkey" fails whatever either one holds.
        auto index = static_cast<std::size_t>(m_current);
        if (m_seen[index]) return false;
        m_seen[index] = true;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Scalar { Null, Bool, String, Other };
    enum class Container { None, Object, Array };
    enum class Nested { None, Skip, Languages, RetentionObject };

    // The field that the next value at the top level fills.
    bool take_field(Field& field) {
        // The object form uses the field chosen by key(); the array form counts positions. For
        // ["en", ["fr"], false] the elements fill target_language, recent_languages and
        // commit_ime, and the other six fields keep their absent values. A tenth element finds the
        // index at 9 and fails.
        if (m_form == Container::Object) {
            field = m_current;
            m_current = Field::Unknown;
            return true;
        }
        if (m_array_index >= FIELD_COUNT) return false;
        field = static_cast<Field>(m_array_index++);
        return true;
    }

    // A value inside an open container is settled by the first switch. Only a direct member of the
    // document gets past it, takes a field and must match that field's type exactly; nothing is
    // converted.
    bool scalar(Scalar kind) {
        switch (m_nested) {
            case Nested::Skip:
                return true;
            case Nested::Languages:
                if (kind != Scalar::String) return false;
                result.recent_languages.push_back(std::move(m_string));
                return true;
            case Nested::RetentionObject:
                if (kind != Scalar::Null || m_retention_members != 1) return false;
                m_retention_value_seen = true;
                return true;
            case Nested::None:
                break;
        }
        if (m_depth != 1) return false;  // a bare scalar is no settings document
        Field field;
        if (!take_field(field)) return false;
        switch (field) {
            case Field::Unknown:
                return true;
            case Field::TargetLanguage:
            case Field::Hotkey:
            case Field::UiLocale: {
                if (kind != Scalar::String) return false;
                // The last arm takes whatever the others do not name, so a string field added to
                // the case labels also needs its own arm here, or it would overwrite ui_locale.
                std::string& target = field == Field::TargetLanguage ? result.target_language
                                      : field == Field::Hotkey       ? result.hotkey
                                                                     : result.ui_locale;
                target = std::move(m_string);
                return true;
            }
            case Field::CommitIme:
            case Field::RetentionMigrated:
            case Field::Autostart:
            case Field::AutoUpdate: {
                if (kind != Scalar::Bool) return false;
                bool& target = field == Field::CommitIme           ? result.commit_ime
                               : field == Field::RetentionMigrated ? result.retention_migrated
                               : field == Field::Autostart         ? result.autostart
                                                                   : result.auto_update;
                target = m_bool;
                return true;
            }
            case Field::HistoryRetention: {
                if (kind != Scalar::String) return false;
                auto retention = history_retention_from_str(m_string);
                if (!retention) return false;
                result.history_retention = *retention;
                return true;
            }
            // The language list comes in through start() as an array, so a single string or null
            // is rejected here.
            case Field::RecentLanguages:
                return false;
        }
        return false;
    }

    bool start(Container container) {
        // The first container is the document itself and takes no field; its kind decides between
        // key order and position order for the rest of the parse.
        if (m_depth == 0) {
            m_form = container;
            m_depth = 1;
            return true;
        }
        if (m_nested == Nested::Skip) {
            ++m_depth;
            return true;
        }
        if (m_nested != Nested::None) return false;  // nothing nests inside a field's value
        Field field;
        if (!take_field(field)) return false;
        // An unknown member's container is skipped whole. In {"x": {"a": [1]}} the depth goes 1,
        // 2, 3 and back to 1, and only that last step ends the skipping.
        if (field == Field::Unknown) {
            m_nested = Nested::Skip;
        } else if (field == Field::RecentLanguages && container == Container::Array) {
            m_nested = Nested::Languages;
            result.recent_languages.clear();
        } else if (field == Field::HistoryRetention && container == Container::Object) {
            m_nested = Nested::RetentionObject;
            m_retention_members = 0;
            m_retention_value_seen = false;
        } else {
            return false;
        }
        ++m_depth;
        return true;
    }

    bool end() {
        --m_depth;
        // Depth 1 again means the member's own container has closed. Inner closings of a skipped
        // value stay above 1, and the end of the document gives 0.
        if (m_depth == 1 && m_nested != Nested::None) {
            if (m_nested == Nested::RetentionObject) {
                // An empty object reaches this point with no member and fails. {"day1": null} has
                // one key and its null, so the pending Day1 is stored.
                if (m_retention_members != 1 || !m_retention_value_seen) return false;
                result.history_retention = m_retention_pending;
            }
            m_nested = Nested::None;
        }
        return true;
    }

    // Containers now open: 0 outside the document, 1 directly inside it, 2 or more inside a
    // member's value.
    int m_depth = 0;
    Container m_form = Container::None;
    Nested m_nested = Nested::None;
    // Used by the object form only; positions in the array form cannot repeat.
    std::array<bool, FIELD_COUNT> m_seen{};
    Field m_current = Field::Unknown;
    std::size_t m_array_index = 0;
    std::size_t m_retention_members = 0;
    bool m_retention_value_seen = false;
    // The initial value never reaches the result: end() asks for one member, and key() has
    // replaced it by then.
    HistoryRetention m_retention_pending = HistoryRetention::Days7;
    bool m_bool = false;
    std::string m_string;
};

// The fallback word keeps a failure here from replacing the error message being built.
std::string json_type_name(const Json& value) {
    try {
        return value.type_name();
    } catch (...) {
        return "value";
    }
}

}  // namespace

std::string_view history_retention_str(HistoryRetention retention) {
    auto index = static_cast<std::size_t>(retention);
    // A number outside the enum is written as "days7", so the text produced is one that
    // history_retention_from_str accepts.
    return index < RETENTION_NAMES.size() ? RETENTION_NAMES[index] : std::string_view("days7");
}

Result<HistoryRetention> history_retention_from_str(std::string_view text) {
    for (std::size_t i = 0; i < RETENTION_NAMES.size(); ++i) {
        if (RETENTION_NAMES[i] == text) return static_cast<HistoryRetention>(i);
    }
    // The text read is left out: a page's arguments reach this, and their values stay out of the log.
    return fail("unknown variant, expected one of `forever`, `days30`, `days7`, `day1`, `never`");
}

// Works on a finished JSON value, where SettingsSax applies the same two forms to a stream. "day1"
// and {"day1": null} both give Day1, while {} fails with length 0.
Result<HistoryRetention> deserialize_history_retention(const Json& value) {
    if (value.is_string()) return history_retention_from_str(value.get_ref<const std::string&>());
    if (value.is_object()) {
        if (value.size() != 1) {
            return fail("invalid length " + std::to_string(value.size()) + ", expected map with a single key");
        }
        auto member = value.begin();
        auto retention = history_retention_from_str(member.key());
        if (!retention) return retention;
        if (!member.value().is_null()) return fail("invalid type: " + json_type_name(member.value()) + ", expected null");
        return retention;
    }
    return fail("invalid type: " + json_type_name(value) + ", expected string or map");
}

Settings settings_default() { return Settings{}; }

std::optional<fs::path> settings_path() { return state_file_path(SETTINGS_STATE_FILE); }

Result<Settings> parse_settings(std::string_view text) {
    // The encoding is checked before any character is looked at, and the first visible character
    // before the parser runs, so a bare scalar or empty text gets its own message.
    if (!is_valid_utf8(text)) return fail("settings are not UTF-8");
    std::size_t first = 0;
    while (first < text.size() && is_json_white_space(text[first])) ++first;
    // The JSON library would skip a byte-order mark; the file must not start with one.
    if (first == text.size() || (text[first] != '{' && text[first] != '[')) {
        return fail("settings are not a JSON object or array");
    }
    SettingsSax sax;
    if (!sax_parse_json(text, sax)) return fail("settings do not parse");
    // The move is needed because a member of a local object would otherwise be copied into the
    // Result.
    return std::move(sax.result);
}

Settings migrate_settings(Settings settings) {
    // A file with "forever" and no flag parses with the flag false and comes out as Days7. Once
    // the flag is stored as true, a later choice of Forever stays, and running this again changes
    // nothing.
    if (!settings.retention_migrated && settings.history_retention == HistoryRetention::Forever) {
        settings.history_retention = HistoryRetention::Days7;
    }
    settings.retention_migrated = true;
    return settings;
}

std::string serialize_settings(const Settings& settings) {
    // Keys are written in the order they are first assigned, so the order of these lines is the
    // order in the file.
    OrderedJson object = OrderedJson::object();
    object["target_language"] = settings.target_language;
    object["recent_languages"] = settings.recent_languages;
    object["commit_ime"] = settings.commit_ime;
    object["history_retention"] = std::string(history_retention_str(settings.history_retention));
    // Written as true whatever the record says. A record that skipped migrate_settings therefore
    // has its Forever accepted as it stands on the next load.
    object["retention_migrated"] = true;
    object["hotkey"] = settings.hotkey;
    object["autostart"] = settings.autostart;
    object["auto_update"] = settings.auto_update;
    object["ui_locale"] = settings.ui_locale;
    return dump_pretty(object);
}

// Migrating the defaults alters nothing, since they hold Days7 and a true flag; it keeps one rule
// for each return. The source is what tells a missing file from an unreadable one, as both give
// the same record.
LoadedSettings load_settings_checked() {
    auto path = settings_path();
    if (!path) return {migrate_settings(settings_default()), SettingsSource::Defaults};
    StateRead<Settings> read = read_state_file(*path, parse_settings);
    switch (read.found) {
        case StateFound::Parsed:
            return {migrate_settings(std::move(read.value)), SettingsSource::File};
        case StateFound::Unreadable:
            return {migrate_settings(settings_default()), SettingsSource::Unreadable};
        case StateFound::Missing:
            break;
    }
    return {migrate_settings(settings_default()), SettingsSource::Defaults};
}

Settings load_settings() { return load_settings_checked().settings; }

// The callback ignores the record read from disk, so nothing is merged: a caller changing one
// field must start from a loaded record, or the other fields fall back to whatever it passes.
Status write_settings(const Settings& settings) {
    // The user's own file is kept when it does not parse: writing over it would lose every
    // setting it held for the defaults.
    return rewrite_state_file(SETTINGS_STATE_FILE, parse_settings,
                              [&](StateRead<Settings>) { return serialize_settings(settings); });
}

Status resave_settings() {
    LoadedSettings loaded = load_settings_checked();
    // Having nothing to re-save counts as success, for a missing file and an unreadable one alike.
    if (loaded.source != SettingsSource::File) return {};
    return write_settings(loaded.settings);
}

Result<Settings> settings_from_json(const Json& incoming) {
    if (!incoming.is_object()) return fail("invalid type: " + json_type_name(incoming) + ", expected struct Settings");
    Settings out = settings_default();
    // Matches a file without the flag. No migration is done here, so Forever sent without the flag
    // is returned as Forever with the flag still false.
    out.retention_migrated = false;
    // The message carries the key and the JSON type but not the value.
    auto wrong_type = [](std::string_view key, const Json& value, std::string_view expected) {
        return fail(std::string(key) + ": invalid type: " + json_type_name(value) + ", expected " + std::string(expected));
    };
    for (auto member = incoming.begin(); member != incoming.end(); ++member) {
        const Json& value = member.value();
        switch (field_named(member.key())) {
            case Field::Unknown:
                break;
            case Field::TargetLanguage:
                if (!value.is_string()) return wrong_type(member.key(), value, "a string");
                out.target_language = value.get<std::string>();
                break;
            case Field::Hotkey:
                if (!value.is_string()) return wrong_type(member.key(), value, "a string");
                out.hotkey = value.get<std::string>();
                break;
            case Field::UiLocale:
                if (!value.is_string()) return wrong_type(member.key(), value, "a string");
                out.ui_locale = value.get<std::string>();
                break;
            case Field::RecentLanguages:
                if (!value.is_array()) return wrong_type(member.key(), value, "a sequence");
                out.recent_languages.clear();
                // One bad element rejects the whole record: ["en", 5] gives "recent_languages:
                // invalid type: number, expected a string".
                for (const Json& tag : value) {
                    if (!tag.is_string()) return wrong_type(member.key(), tag, "a string");
                    out.recent_languages.push_back(tag.get<std::string>());
                }
                break;
            case Field::CommitIme:
            case Field::RetentionMigrated:
            case Field::Autostart:
            case Field::AutoUpdate: {
                if (!value.is_boolean()) return wrong_type(member.key(), value, "a boolean");
                Field field = field_named(member.key());
                bool& target = field == Field::CommitIme           ? out.commit_ime
                               : field == Field::RetentionMigrated ? out.retention_migrated
                               : field == Field::Autostart         ? out.autostart
                                                                   : out.auto_update;
                target = value.get<bool>();
                break;
            }
            case Field::HistoryRetention: {
                out.history_retention = TRY_PREFIXED("history_retention: ", deserialize_history_retention(value));
                break;
            }
        }
    }
    return out;
}

}  // namespace qf
