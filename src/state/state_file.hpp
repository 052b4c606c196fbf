#pragma once
// A JSON state file in the app-data folder (settings.json, history.json): read whole by its
// store's parser, set aside once when it is there but cannot be read, written atomically.
//
// A file that is there but cannot be read or parsed may hold what the user would not want
// lost (a setting made by hand, dictated text). Reading leaves it alone; the next write moves
// it to "<name>.unreadable" beside it, with one log line, before it writes. The file written
// then parses, so a later write finds nothing to set aside and the copy stays as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "state/folders.hpp"

namespace qf {

// One store's file.
struct StateFile {
    const char* name;             // "settings.json"
    const char* unreadable_name;  // "settings.json.unreadable"
    const char* what;             // names the store in errors: "write settings: ..."
};

// What reading the file found.
enum class StateFound {
    Missing,     // nothing at the path (or no app-data folder)
    Parsed,      // the store's parser took the text
    Unreadable,  // something is there that cannot be read (no access, a folder, a dangling
                 // link), or text the parser refused
};

template <class T>
struct StateRead {
    StateFound found = StateFound::Missing;
    T value{};  // what the file holds when Parsed; value-initialised otherwise
};

// The file in the app-data folder; none when there is no such folder.
[[nodiscard]] std::optional<std::filesystem::path> state_file_path(const StateFile& file);

// The file's whole text, or what stands in for it: Missing or Unreadable.
[[nodiscard]] Result<std::string, StateFound> read_state_text(const std::filesystem::path& path);

// Reads and parses the file at `path`. Never fails, writes nothing, logs nothing.
template <class T>
[[nodiscard]] StateRead<T> read_state_file(const std::filesystem::path& path, Result<T> (*parse)(std::string_view)) {
    auto text = read_state_text(path);
    if (!text) return {text.error(), T{}};
    auto parsed = parse(*text);
    if (!parsed) return {StateFound::Unreadable, T{}};
    return {StateFound::Parsed, std::move(*parsed)};
}

// The file's folder, made with any missing parents. Error: "create config dir: ...".
[[nodiscard]] Status make_state_folder(const std::filesystem::path& path);

// Writes `bytes` to the file at `path` atomically; when `found` says the file there is
// unreadable, first moves it to its unreadable name (logging "<name> could not be read; set
// aside as <unreadable name>"), and writes nothing when that fails. Errors: "write <what>: "
// and the system's text.
[[nodiscard]] Status replace_state_file(const StateFile& file, const std::filesystem::path& path, StateFound found,
                                        std::string_view bytes);

// The read-modify-write of a whole file: locates it (NO_CONFIG_DIR without an app-data
// folder), makes its folder, reads it, and writes what `make_bytes` makes of that read
// through replace_state_file.
template <class T, class MakeBytes>
[[nodiscard]] Status rewrite_state_file(const StateFile& file, Result<T> (*parse)(std::string_view),
                                        MakeBytes&& make_bytes) {
    auto path = state_file_path(file);
    if (!path) return fail(NO_CONFIG_DIR);
    TRY(make_state_folder(*path));
    StateRead<T> read = read_state_file(*path, parse);
    const StateFound found = read.found;
    const std::string bytes = make_bytes(std::move(read));
    return replace_state_file(file, *path, found, bytes);
}

}  // namespace qf
