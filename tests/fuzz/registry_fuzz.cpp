// The file registry (platform/linux/registry) over a registry file of any content, with
// the reads the program makes (the autostart value, the uninstall entry's strings) and a
// write: a value it stores reads back, and the getter's sizes hold.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/linux/registry.hpp"
#include "state/autostart.hpp"
#include "state/website_copy.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of this process's own, in memory where the system offers it.
const fs::path& scratch_folder() {
    static const fs::path folder = [] {
        std::error_code ec;
        std::string base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/quillfen-fuzz-registry-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

struct RemoveScratch {
    ~RemoveScratch() {
        std::error_code ec;
        fs::remove_all(scratch_folder(), ec);
    }
};

// Reads a String value as the program's callers do and checks the getter's size rules.
void check_string_getter(qf::Registry& registry, qf::RegistryHive hive, std::string_view key, std::string_view name) {
    std::uint32_t size_bytes = 0;
    if (registry.get_string_value(hive, key, name, {}, size_bytes) != qf::REGISTRY_OK) return;
    FUZZ_CHECK(size_bytes >= 2 && size_bytes % 2 == 0);
    std::vector<char16_t> buffer(size_bytes / 2, u'\x7f');
    std::uint32_t given = size_bytes;
    FUZZ_CHECK(registry.get_string_value(hive, key, name, buffer, given) == qf::REGISTRY_OK);
    FUZZ_CHECK(given == size_bytes && buffer.back() == u'\0');
    std::vector<char16_t> short_buffer(buffer.size() - 1);
    std::uint32_t short_size = static_cast<std::uint32_t>(short_buffer.size() * 2);
    if (!short_buffer.empty()) {
        FUZZ_CHECK(registry.get_string_value(hive, key, name, short_buffer, short_size) == qf::REGISTRY_MORE_DATA);
        FUZZ_CHECK(short_size == size_bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static RemoveScratch remove_at_exit;
    const fs::path file = scratch_folder() / "registry.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
    }
    qf::FileRegistry registry(file);

    for (auto hive : {qf::RegistryHive::CurrentUser, qf::RegistryHive::LocalMachine}) {
        auto folder = qf::read_uninstall_value(registry, hive, "InstallLocation");
        auto binary = qf::read_uninstall_value(registry, hive, "MainBinaryName");
        if (folder) FUZZ_CHECK(qf::is_valid_utf8(*folder));
        if (folder && binary) (void)qf::website_copy_path(*folder, *binary);
        check_string_getter(registry, hive, qf::UNINSTALL_KEY_PATH, "InstallLocation");
        check_string_getter(registry, hive, qf::RUN_KEY_PATH, qf::RUN_VALUE_NAME);
    }
    if (auto key = registry.open_key(qf::RegistryHive::CurrentUser, qf::RUN_KEY_PATH, qf::RegistryAccess::QueryValue)) {
        (void)(*key)->query_value(qf::RUN_VALUE_NAME);
    }

    // A write over whatever the file held: when it is stored, it reads back, and its
    // removal leaves no such value.
    auto key = registry.open_key(qf::RegistryHive::CurrentUser, qf::RUN_KEY_PATH, qf::RegistryAccess::SetValue);
    FUZZ_CHECK(key.has_value());
    const qf::RegistryValue value{qf::RegistryValueType::String, qf::utf16le_bytes(u"\"C:\\Quillfen\\quillfen.exe\"")};
    if ((*key)->set_value(qf::RUN_VALUE_NAME, value) == qf::REGISTRY_OK) {
        FUZZ_CHECK((*key)->query_value(qf::RUN_VALUE_NAME) == qf::REGISTRY_OK);
        std::uint32_t size_bytes = 0;
        FUZZ_CHECK(registry.get_string_value(qf::RegistryHive::CurrentUser, qf::RUN_KEY_PATH, qf::RUN_VALUE_NAME, {},
                                             size_bytes) == qf::REGISTRY_OK);
        FUZZ_CHECK(size_bytes == value.data.size() + 2);
        FUZZ_CHECK((*key)->delete_value(qf::RUN_VALUE_NAME) == qf::REGISTRY_OK);
        FUZZ_CHECK((*key)->query_value(qf::RUN_VALUE_NAME) == qf::REGISTRY_FILE_NOT_FOUND);
    }
    return 0;
}
