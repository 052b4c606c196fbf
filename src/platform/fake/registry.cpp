/*
 * Keys and values live in nested maps under one lock, addressed by text built from hive, path and
 * value name. Tests fill the maps and arm failures; the code under test either opens a key and
 * works through the handle, or reads a string directly. Armed failures are checked before the
 * stored data and stay until replaced, whereas a growth is used up once. Names are compared
 * exactly, case included.
 */
#include "platform/fake/registry.hpp"

#include "base/text.hpp"

namespace qf {

namespace {
std::string key_name(RegistryHive hive, std::string_view path) {
    return std::string(registry_hive_name(hive)) + "\\" + std::string(path);
}
std::string value_name(RegistryHive hive, std::string_view path, std::string_view name) {
    return key_name(hive, path) + ":" + std::string(name);
}
}  // namespace

class FakeRegistry::Key final : public RegistryKey {
public:
    // The handle refers back to the registry, which must therefore outlive it. The counter is
    // atomic because it is changed outside the state lock.
    Key(FakeRegistry& owner, std::string key) : m_owner(owner), m_key(std::move(key)) { ++m_owner.m_open_keys; }
    ~Key() override { --m_owner.m_open_keys; }

    std::int32_t query_value(std::string_view name) override {
        auto s = m_owner.m_state.lock();
        auto& values = s->keys[m_key];
        // Reports whether the value exists; its contents are not returned.
        return values.contains(std::string(name)) ? REGISTRY_OK : REGISTRY_FILE_NOT_FOUND;
    }
    std::int32_t set_value(std::string_view name, const RegistryValue& value) override {
        auto s = m_owner.m_state.lock();
        if (s->set_failure != REGISTRY_OK) return s->set_failure;
        s->keys[m_key][std::string(name)] = value;
        return REGISTRY_OK;
    }
    std::int32_t delete_value(std::string_view name) override {
        auto s = m_owner.m_state.lock();
        if (s->delete_failure != REGISTRY_OK) return s->delete_failure;
        // erase returns the number of entries removed, so deleting an absent value gives
        // REGISTRY_FILE_NOT_FOUND.
        return s->keys[m_key].erase(std::string(name)) ? REGISTRY_OK : REGISTRY_FILE_NOT_FOUND;
    }

private:
    FakeRegistry& m_owner;
    std::string m_key;
};

RegistryValue FakeRegistry::string_value(std::string_view utf8) {
    // The NUL is added before the conversion to bytes, so "ab" becomes 3 units and 6 bytes.
    return RegistryValue{RegistryValueType::String, utf16le_bytes(utf8_to_utf16(utf8) + u'\0')};
}

void FakeRegistry::create_key(RegistryHive hive, std::string_view path) {
    auto state = m_state.lock();
    // Indexing inserts an empty key when there is none and leaves the values of an existing one
    // alone.
    state->keys[key_name(hive, path)];
}

void FakeRegistry::put(RegistryHive hive, std::string_view path, std::string_view name, RegistryValue value) {
    auto state = m_state.lock();
    state->keys[key_name(hive, path)][std::string(name)] = std::move(value);
}

std::optional<RegistryValue> FakeRegistry::value(RegistryHive hive, std::string_view path, std::string_view name) {
    auto s = m_state.lock();
    auto key = s->keys.find(key_name(hive, path));
    if (key == s->keys.end()) return std::nullopt;
    auto v = key->second.find(std::string(name));
    if (v == key->second.end()) return std::nullopt;
    return v->second;
}

void FakeRegistry::fail_open(RegistryHive hive, std::string_view path, std::int32_t code) {
    auto state = m_state.lock();
    // The key need not exist: open_key looks at failures first.
    state->open_failures[key_name(hive, path)] = code;
}

void FakeRegistry::fail_get(RegistryHive hive, std::string_view path, std::string_view name, std::int32_t code) {
    auto state = m_state.lock();
    state->get_failures[value_name(hive, path, name)] = code;
}

void FakeRegistry::grow_after_size_query(RegistryHive hive, std::string_view path, std::string_view name,
                                         RegistryValue grown) {
    auto state = m_state.lock();
    state->growths[value_name(hive, path, name)] = std::move(grown);
}

Result<std::unique_ptr<RegistryKey>, std::int32_t> FakeRegistry::open_key(RegistryHive hive, std::string_view path,
                                                                          RegistryAccess) {
    std::string key = key_name(hive, path);
    {
        auto s = m_state.lock();
        // A stored REGISTRY_OK counts as no failure, which is how a test clears an earlier code.
        if (auto f = s->open_failures.find(key); f != s->open_failures.end() && f->second != REGISTRY_OK) {
            return std::unexpected(f->second);
        }
        // Opening does not create a key; it must come from create_key or put.
        if (!s->keys.contains(key)) return std::unexpected(REGISTRY_FILE_NOT_FOUND);
    }
    return std::unique_ptr<RegistryKey>(std::make_unique<Key>(*this, std::move(key)));
}

std::int32_t FakeRegistry::get_string_value(RegistryHive hive, std::string_view key_path, std::string_view name,
                                            std::span<char16_t> buffer, std::uint32_t& size_bytes) {
    auto s = m_state.lock();
    std::string full = value_name(hive, key_path, name);
    // Logged before any check, so reads that fail or find nothing are listed too.
    s->string_reads.push_back(full);
    if (auto f = s->get_failures.find(full); f != s->get_failures.end() && f->second != REGISTRY_OK) return f->second;
    auto key = s->keys.find(key_name(hive, key_path));
    if (key == s->keys.end()) return REGISTRY_FILE_NOT_FOUND;
    auto v = key->second.find(std::string(name));
    if (v == key->second.end()) return REGISTRY_FILE_NOT_FOUND;
    // Runs before the growth below, so the size query is still answered from the old value.
    std::int32_t code = copy_registry_string(v->second, buffer, size_bytes);
    // An empty buffer marks the size query. If "ab" (6 bytes) is to grow to "abcd" (10 bytes),
    // this call sees the first and the next read the second, so a buffer sized from this answer is
    // too small. Erasing the entry makes the growth happen once.
    if (buffer.empty()) {
        if (auto g = s->growths.find(full); g != s->growths.end()) {
            v->second = std::move(g->second);
            s->growths.erase(g);
        }
    }
    return code;
}

}  // namespace qf
