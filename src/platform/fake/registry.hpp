#pragma once
// An in-memory registry with per-operation failures, a value that grows between the two
// calls of a string read, and a count of the keys left open.

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "platform/registry.hpp"

namespace qf {

class FakeRegistry final : public Registry {
public:
    // A String value as the system stores it: UTF-16LE with the terminating NUL.
    [[nodiscard]] static RegistryValue string_value(std::string_view utf8);

    void create_key(RegistryHive hive, std::string_view path);
    // Creates the key as needed.
    void put(RegistryHive hive, std::string_view path, std::string_view name, RegistryValue value);
    void put_string(RegistryHive hive, std::string_view path, std::string_view name, std::string_view utf8) {
        put(hive, path, name, string_value(utf8));
    }
    [[nodiscard]] std::optional<RegistryValue> value(RegistryHive hive, std::string_view path, std::string_view name);

    // Failure codes, per operation: opening this key, reading this value, and any set or
    // delete on an open key. REGISTRY_OK clears them.
    void fail_open(RegistryHive hive, std::string_view path, std::int32_t code);
    void fail_get(RegistryHive hive, std::string_view path, std::string_view name, std::int32_t code);
    void fail_set(std::int32_t code) { auto state = m_state.lock(); state->set_failure = code; }
    void fail_delete(std::int32_t code) { auto state = m_state.lock(); state->delete_failure = code; }
    // After the next size-only read of this value, it holds `grown`.
    void grow_after_size_query(RegistryHive hive, std::string_view path, std::string_view name, RegistryValue grown);

    // "HKEY_CURRENT_USER\path:name" for every string read, in order.
    [[nodiscard]] std::vector<std::string> string_reads() {
        auto state = m_state.lock();
        return state->string_reads;
    }
    [[nodiscard]] int open_keys() const { return m_open_keys.load(); }

    Result<std::unique_ptr<RegistryKey>, std::int32_t> open_key(RegistryHive hive, std::string_view path,
                                                               RegistryAccess access) override;
    std::int32_t get_string_value(RegistryHive hive, std::string_view key_path, std::string_view name,
                                  std::span<char16_t> buffer, std::uint32_t& size_bytes) override;

private:
    class Key;
    struct State {
        std::map<std::string, std::map<std::string, RegistryValue>> keys;
        std::map<std::string, std::int32_t> open_failures;
        std::map<std::string, std::int32_t> get_failures;
        std::map<std::string, RegistryValue> growths;
        std::int32_t set_failure = REGISTRY_OK;
        std::int32_t delete_failure = REGISTRY_OK;
        std::vector<std::string> string_reads;
    };
    Guarded<State> m_state;
    std::atomic<int> m_open_keys{0};
};

}  // namespace qf
