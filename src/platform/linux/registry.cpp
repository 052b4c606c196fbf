/*
 * Keeps registry values in one JSON file and answers with registry status codes. Each operation
 * takes the process-wide lock, loads the whole file, looks up or changes an entry, and writes the
 * whole file back if it changed something. Nothing is cached between calls, so an opened key is no
 * more than a file path and a name. Changes must load and save under one hold of the lock, or one
 * writer could undo another's.
 */
#include "platform/linux/registry.hpp"

#include <variant>

#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace qf {

namespace fs = std::filesystem;

namespace {

// One lock for every read-change-write of any registry file of the process. It guards the
// files, not memory; a holder that ended abnormally left them as whole files (the writer
// is atomic), so the poison mark is not looked at.
Guarded<std::monostate> REGISTRY_FILES_LOCK;

// One flat member name, backslashes included; keys are not nested objects, so a key and its subkey
// are unrelated entries.
std::string key_name(RegistryHive hive, std::string_view path) {
    return std::string(registry_hive_name(hive)) + "\\" + std::string(path);
}

// The whole file; a missing file is an empty registry.
Result<Json, std::int32_t> load(const std::optional<fs::path>& file) {
    if (!file) return std::unexpected(REGISTRY_FILE_NOT_FOUND);
    auto text = read_file(*file);
    if (!text) {
        // A file that is there but cannot be read must not pass as empty: the next set_value would
        // replace it and lose every other value.
        std::error_code ec;
        if (fs::exists(*file, ec)) return std::unexpected(REGISTRY_BAD_DATABASE);
        return Json::object();
    }
    auto parsed = parse_json(*text);
    // For the same reason, text that does not parse, or parses to something other than an object,
    // is an error and not a fresh start.
    if (!parsed || !parsed->is_object()) return std::unexpected(REGISTRY_BAD_DATABASE);
    return std::move(*parsed);
}

// Reports a folder or file that cannot be written as access denied. The caller must hold the lock
// since its load.
std::int32_t save(const std::optional<fs::path>& file, const Json& root) {
    if (!file) return REGISTRY_FILE_NOT_FOUND;
    if (!create_dir_all(file->parent_path())) return REGISTRY_ACCESS_DENIED;
    if (!write_file_atomic(*file, dump_pretty(root))) return REGISTRY_ACCESS_DENIED;
    return REGISTRY_OK;
}

// Tells two failures apart: a key or value that is not there is FILE_NOT_FOUND, an entry of the
// wrong shape is BAD_DATABASE. A key whose member is not an object counts as not there, in line
// with set_value, which replaces it.
Result<RegistryValue, std::int32_t> find_value(const Json& root, const std::string& key, std::string_view name) {
    auto k = root.find(key);
    if (k == root.end() || !k->is_object()) return std::unexpected(REGISTRY_FILE_NOT_FOUND);
    auto v = k->find(std::string(name));
    if (v == k->end()) return std::unexpected(REGISTRY_FILE_NOT_FOUND);
    // find, not [], on this const value: a member the file lacks must read as a broken entry.
    if (!v->is_object()) return std::unexpected(REGISTRY_BAD_DATABASE);
    auto type = v->find("type");
    auto hex = v->find("data");
    // A negative or fractional type is refused as well, so the conversion below starts from an
    // unsigned number. The bytes 61 00 are stored as the text "6100".
    if (type == v->end() || !type->is_number_unsigned() || hex == v->end() || !hex->is_string()) {
        return std::unexpected(REGISTRY_BAD_DATABASE);
    }
    auto data = from_hex(hex->get<std::string>());
    if (!data) return std::unexpected(REGISTRY_BAD_DATABASE);
    return RegistryValue{static_cast<RegistryValueType>(type->get<std::uint32_t>()), std::move(*data)};
}

}  // namespace

// An opened key without any open file: each call loads afresh and so sees what other keys have
// written since.
class FileRegistry::Key final : public RegistryKey {
public:
    Key(std::optional<fs::path> file, std::string key) : m_file(std::move(file)), m_key(std::move(key)) {}

    // Tells whether the value exists and is well formed; its data is not handed back.
    std::int32_t query_value(std::string_view name) override {
        auto files = REGISTRY_FILES_LOCK.lock();
        auto root = load(m_file);
        if (!root) return root.error();
        auto value = find_value(*root, m_key, name);
        return value ? REGISTRY_OK : value.error();
    }

    // Creates the file, the key and the value as needed and replaces a value of the same name. The
    // status is that of the save, so OK means that the file was written.
    std::int32_t set_value(std::string_view name, const RegistryValue& value) override {
        auto files = REGISTRY_FILES_LOCK.lock();
        auto root = load(m_file);
        if (!root) return root.error();
        // [] adds a missing key as null, which the next line turns into an object.
        Json& key = (*root)[m_key];
        if (!key.is_object()) key = Json::object();
        key[std::string(name)] = Json{{"type", static_cast<std::uint32_t>(value.type)}, {"data", to_hex(value.data)}};
        return save(m_file, *root);
    }

    std::int32_t delete_value(std::string_view name) override {
        auto files = REGISTRY_FILES_LOCK.lock();
        auto root = load(m_file);
        if (!root) return root.error();
        auto key = root->find(m_key);
        // Nothing is saved when there was nothing to delete, so the file stays untouched.
        if (key == root->end() || !key->is_object() || key->erase(std::string(name)) == 0) {
            return REGISTRY_FILE_NOT_FOUND;
        }
        // open_key looks for the bare key when opening for reading, so one emptied of its values
        // has to go to count as missing.
        if (key->empty()) root->erase(key);
        return save(m_file, *root);
    }

private:
    std::optional<fs::path> m_file;
    std::string m_key;
};

FileRegistry::FileRegistry(std::optional<fs::path> file) : m_file(std::move(file)) {}

// Opening for reading demands that the key is in the file now. Opening for writing asks just for a
// configured file and writes nothing; the key appears with its first set_value.
Result<std::unique_ptr<RegistryKey>, std::int32_t> FileRegistry::open_key(RegistryHive hive, std::string_view path,
                                                                          RegistryAccess access) {
    const auto& file = m_file;
    std::string key = key_name(hive, path);
    if (access == RegistryAccess::QueryValue) {
        // Released at the end of this branch; the key's methods take the lock again for
        // themselves.
        auto files = REGISTRY_FILES_LOCK.lock();
        const auto root = TRY(load(file));
        if (!root.contains(key)) return std::unexpected(REGISTRY_FILE_NOT_FOUND);
    } else if (!file) {
        return std::unexpected(REGISTRY_FILE_NOT_FOUND);
    }
    return std::unique_ptr<RegistryKey>(std::make_unique<Key>(file, std::move(key)));
}

// Reads in one step, without opening a key. Lookup errors come back as they are; otherwise the
// status is that of copy_registry_string, which gets the buffer and the size.
std::int32_t FileRegistry::get_string_value(RegistryHive hive, std::string_view key_path, std::string_view name,
                                            std::span<char16_t> buffer, std::uint32_t& size_bytes) {
    auto files = REGISTRY_FILES_LOCK.lock();
    auto root = load(m_file);
    if (!root) return root.error();
    auto value = find_value(*root, key_name(hive, key_path), name);
    if (!value) return value.error();
    return copy_registry_string(*value, buffer, size_bytes);
}

}  // namespace qf
