/*
 * Keeps the dictated records as one JSON array and ages them out. Reading goes through
 * parse_history, which feeds the text to a strict event-driven reader and yields either every
 * record or an error. Changes made by writing, adding or ageing pass through rewrite_history,
 * which reads the file, hands the records to a change function and writes back the result under
 * the history lock. Clearing takes the same lock but deletes files instead. The retention thread
 * repeats the ageing step at an interval, taking the rule from the stored settings each time.
 */
#include "state/history.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>

#include "state/history_owner.hpp"
#include "state/log.hpp"
#include "state/state_file.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace qf {

namespace fs = std::filesystem;

namespace {

// Recursive because add_history_record holds it while calling rewrite_history or
// clear_history_file, which lock it again; a plain mutex would deadlock there.
std::recursive_mutex g_history_mutex;

constexpr StateFile HISTORY_STATE_FILE{HISTORY_FILE_NAME, HISTORY_UNREADABLE_FILE_NAME, "history"};

// The longest age in seconds a record may reach, such as 7 * 86,400 = 604,800 for Days7. Forever
// and Never share the largest value, which no age exceeds, so a purge alone removes nothing under
// Never; callers must handle that rule first.
std::uint64_t max_age_secs(HistoryRetention retention) {
    switch (retention) {
        case HistoryRetention::Days30:
            return 30ull * 86'400;
        case HistoryRetention::Days7:
            return 7ull * 86'400;
        case HistoryRetention::Day1:
            return 86'400;
        case HistoryRetention::Forever:
        case HistoryRetention::Never:
            break;
    }
    return UINT64_MAX;
}

// A streaming reader of history.json: a top-level array of records, each an object or an
// array; members outside the four are skipped whatever they hold.
class HistorySax {
public:
    using J = Json;

    std::vector<Record> records;

    // The value callbacks park their value in a member and pass only its kind to scalar(), which
    // decides where it belongs. Returning false from a callback stops the parse.
    bool null() { return scalar(Kind::Null); }
    bool boolean(bool value) {
        m_bool = value;
        return scalar(Kind::Bool);
    }
    bool number_unsigned(J::number_unsigned_t value) {
        m_unsigned = value;
        return scalar(Kind::Unsigned);
    }
    // A sign, a fraction, an exponent or a value beyond 64 bits: never a valid "at".
    bool number_integer(J::number_integer_t) { return scalar(Kind::Other); }
    bool number_float(J::number_float_t, const J::string_t&) { return scalar(Kind::Other); }
    bool binary(J::binary_t&) { return false; }
    bool string(J::string_t& value) {
        m_string = std::move(value);
        return scalar(Kind::String);
    }

    bool start_object(std::size_t) { return start(Container::Object); }
    bool start_array(std::size_t) { return start(Container::Array); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

    // Runs before the member's value arrives, so m_member tells scalar() and start() what to do
    // with it. Unknown names enter the duplicate check too: a repeated one fails the record just
    // as a repeated "id" does.
    bool key(J::string_t& name) {
        if (m_depth > 2) return true;  // inside a skipped member
        if (m_depth != 2 || m_element != Container::Object) return false;
        if (!m_keys_seen.insert_unique(name)) return false;
        m_member = member_named(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Kind { Null, Bool, Unsigned, String, Other };
    enum class Container { None, Object, Array };
    enum class Member { Id, At, Text, Written, Unknown };

    // Keys of the open record object; records hold a handful, so a list will do.
    struct KeyList {
        std::vector<std::string> keys;
        bool insert_unique(const std::string& key) {
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
            keys.push_back(key);
            return true;
        }
    };

    static Member member_named(std::string_view name) {
        if (name == "id") return Member::Id;
        if (name == "at") return Member::At;
        if (name == "text") return Member::Text;
        if (name == "written") return Member::Written;
        return Member::Unknown;
    }

    // Places one plain value. In an object record the last key names the member; in an array
    // record the position does, so ["a", 5, "hi"] fills id, at and text and leaves written false.
    bool scalar(Kind kind) {
        if (m_depth > 2) return true;  // inside a skipped member
        if (m_depth != 2) return false;  // the array holds records only
        Member member;
        if (m_element == Container::Object) {
            member = m_member;
        } else {
            constexpr std::array<Member, 4> ORDER = {Member::Id, Member::At, Member::Text, Member::Written};
            // A fifth value in an array record fails the parse, since there is no member left for
            // it.
            if (m_position >= ORDER.size()) return false;
            member = ORDER[m_position++];
        }
        switch (member) {
            case Member::Unknown:
                return true;
            case Member::Id:
            case Member::Text:
                if (kind != Kind::String) return false;
                (member == Member::Id ? m_record.id : m_record.text) = std::move(m_string);
                (member == Member::Id ? m_has_id : m_has_text) = true;
                return true;
            case Member::At:
                if (kind != Kind::Unsigned) return false;
                m_record.at = m_unsigned;
                m_has_at = true;
                return true;
            case Member::Written:
                if (kind != Kind::Bool) return false;
                m_record.written = m_bool;
                return true;
        }
        return false;
    }

    // Depth 0 is outside everything, 1 inside the top array, 2 inside a record and more inside a
    // skipped member. Everything about the previous record is reset on entering depth 2, or its
    // members could pass for those of the next one.
    bool start(Container container) {
        if (m_depth == 0) {
            if (container != Container::Array) return false;
            m_depth = 1;
            return true;
        }
        if (m_depth == 1) {
            m_element = container;
            m_record = Record{};
            m_has_id = m_has_at = m_has_text = false;
            m_keys_seen.keys.clear();
            m_position = 0;
            m_depth = 2;
            return true;
        }
        // Only the value of an unknown member may nest.
        if (m_depth == 2 && !(m_element == Container::Object && m_member == Member::Unknown)) return false;
        ++m_depth;
        return true;
    }

    // Closing depth 2 completes a record, which must have id, at and text by then; written may be
    // missing. Closing a deeper level only steps back towards the record.
    bool end() {
        if (m_depth == 2) {
            if (!m_has_id || !m_has_at || !m_has_text) return false;
            records.push_back(std::move(m_record));
        }
        --m_depth;
        return true;
    }

    int m_depth = 0;
    Container m_element = Container::None;
    Record m_record;
    bool m_has_id = false, m_has_at = false, m_has_text = false;
    KeyList m_keys_seen;
    Member m_member = Member::Unknown;
    std::size_t m_position = 0;
    bool m_bool = false;
    std::uint64_t m_unsigned = 0;
    std::string m_string;
};

}  // namespace

// The caller must keep the returned lock in a named variable: it unlocks when destroyed, so a
// discarded result protects nothing.
HistoryLock lock_history() { return HistoryLock(g_history_mutex); }

std::optional<fs::path> history_path() { return state_file_path(HISTORY_STATE_FILE); }

Result<std::vector<Record>> parse_history(std::string_view text) {
    if (!is_valid_utf8(text)) return fail("history is not UTF-8");
    std::size_t first = 0;
    while (first < text.size() && is_json_white_space(text[first])) ++first;
    // The JSON library would skip a byte-order mark; the file must not start with one.
    if (first == text.size() || text[first] != '[') return fail("history is not a JSON array");
    HistorySax sax;
    if (!sax_parse_json(text, sax)) return fail("history does not parse");
    return std::move(sax.records);
}

// Takes no lock in this function. A caller that writes back what it loaded must hold
// lock_history() across both steps, or a change made in between is lost.
std::vector<Record> load_history() {
    auto path = history_path();
    if (!path) return {};
    return read_state_file(*path, parse_history).value;
}

// The ordered JSON type keeps insertion order, so these assignments fix the member order in the
// file.
OrderedJson serialize_history_record(const Record& record) {
    OrderedJson object = OrderedJson::object();
    object["id"] = record.id;
    object["at"] = record.at;
    object["text"] = record.text;
    object["written"] = record.written;
    return object;
}

// Records are dumped one by one and joined by commas; an empty list gives "[]", which
// parse_history accepts.
std::string serialize_history(const std::vector<Record>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ',';
        out += dump_compact(serialize_history_record(records[i]));
    }
    out += ']';
    return out;
}

namespace {

// Reads history.json once and writes it whole with what `change` makes of its records (none
// when the file is missing or unreadable). Dictated text the program cannot read is set
// aside, not overwritten.
Status rewrite_history(const std::function<std::vector<Record>(std::vector<Record>)>& change) {
    // Held from the read until the write has finished, so that no other change can slip in between
    // and be overwritten.
    auto lock = lock_history();
    return rewrite_state_file(HISTORY_STATE_FILE, parse_history, [&](StateRead<std::vector<Record>> read) {
        return serialize_history(change(std::move(read.value)));
    });
}

}  // namespace

// The records read are ignored, but going through the read still lets an unparsable file be set
// aside before it is replaced.
Status write_history(const std::vector<Record>& records) {
    return rewrite_history([&](std::vector<Record>) { return records; });
}

Status clear_history_file() {
    auto path = history_path();
    if (!path) return {};
    auto lock = lock_history();
    // Every copy of the dictated text goes: the file, its unreadable copy, what a sign-in
    // set aside and what an interrupted write left behind.
    const fs::path unreadable = path->parent_path() / HISTORY_UNREADABLE_FILE_NAME;
    // The suffix is appended with +=, not /, to stay in the same folder: history.json becomes
    // history.json.sign-in. The first failed removal ends the loop with an error; calling again is
    // fine, as files already gone count as success.
    for (const fs::path& file : {*path, unreadable, fs::path(*path) += HISTORY_SET_ASIDE_SUFFIX,
                                 fs::path(unreadable) += HISTORY_SET_ASIDE_SUFFIX}) {
        TRY_PREFIXED("clear history: ", remove_file_if_exists(file));
    }
    TRY_PREFIXED("clear history: ", remove_atomic_write_leftovers(*path));
    return {};
}

std::vector<Record> purge_history_by_age(const std::vector<Record>& records, HistoryRetention retention,
                                         std::uint64_t now_secs) {
    const std::uint64_t max_age = max_age_secs(retention);
    std::vector<Record> kept;
    kept.reserve(records.size());
    for (const Record& record : records) {
        // The subtraction is unsigned, so a record dated after now would wrap to a huge age and be
        // purged; it gets age 0 instead. Under Day1 an age of 86,400 stays and 86,401 goes.
        std::uint64_t age = now_secs > record.at ? now_secs - record.at : 0;
        if (age <= max_age) kept.push_back(record);
    }
    return kept;
}

Status apply_history_retention(HistoryRetention retention, const WallClock& clock) {
    // Must come before the purge, which would keep every record under Never.
    if (retention == HistoryRetention::Never) return clear_history_file();
    return rewrite_history([&](std::vector<Record> records) {
        return purge_history_by_age(records, retention, unix_now_secs(clock));
    });
}

Status add_history_record(const Record& record, HistoryRetention retention, std::string_view user_id,
                          const WallClock& clock) {
    // Taken before the owner check and held through the write, so that a claim by another account
    // cannot come between them and receive this record.
    auto lock = lock_history();
    // An absent marker keeps the record: no account has claimed the history yet, and the
    // next sign-in of any account clears a history without a marker.
    if (auto owner = read_history_owner(); owner && (user_id.empty() || *owner != history_owner_marker(user_id))) {
        log_line("history record dropped: the history belongs to another account");
        return {};
    }
    // Comes after the owner check, so a round of another account cannot clear this history through
    // its own Never setting.
    if (retention == HistoryRetention::Never) return clear_history_file();
    return rewrite_history([&](std::vector<Record> records) {
        records = purge_history_by_age(records, retention, unix_now_secs(clock));
        // Inserted after the purge, so the new record itself is not aged. With 200 records kept,
        // the insertion makes 201 and the resize drops the last, which is the oldest in a
        // newest-first list.
        records.insert(records.begin(), record);
        if (records.size() > HISTORY_MAX_RECORDS) records.resize(HISTORY_MAX_RECORDS);
        return records;
    });
}

// The settings are loaded before the history lock is taken, which keeps to the rule that its
// holder takes no other lock of the program.
Status enforce_history_retention(const WallClock& clock) {
    LoadedSettings loaded = load_settings_checked();
    if (loaded.source == SettingsSource::Unreadable) return fail("settings.json could not be read");
    return apply_history_retention(loaded.settings.history_retention, clock);
}

// A clock passed in the config is held by reference for the whole loop and must outlive the
// thread. With the default stop token no stop can be requested, so the loop never ends.
void history_retention_thread(HistoryRetentionConfig config, std::stop_token stop) {
    const WallClock& clock = config.clock ? *config.clock : system_wall_clock();
    // Serves only the wait, which needs a lock to release; it guards no data and is let go before
    // the rule is enforced.
    std::mutex sleep_mutex;
    std::condition_variable_any woken;
    for (;;) {
        {
            std::unique_lock sleep(sleep_mutex);
            // Nothing notifies the variable: only the interval or a stop request ends the wait.
            woken.wait_for(sleep, stop, config.interval, [] { return false; });
        }
        // The wait ends the same way for a stop and for an elapsed interval, so this check keeps a
        // stop from starting one more run.
        if (stop.stop_requested()) return;
        // A failure does not end the thread; the next interval tries again.
        if (auto enforced = enforce_history_retention(clock); !enforced) {
            log_line("history retention not enforced: " + enforced.error());
        }
    }
}

}  // namespace qf
