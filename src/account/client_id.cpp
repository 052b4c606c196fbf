#include "account/client_id.hpp"

#include <variant>

#include "state/folders.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/text.hpp"

namespace qf {

namespace {
// Two callers that both find no file would otherwise each make an id, and one of them would
// send an id that is no longer stored. It guards the file, not memory: a poisoned lock is
// still taken, as the file itself is always whole.
Guarded<std::monostate> CLIENT_ID_LOCK;
}  // namespace

std::string uuid_simple_hex(const std::array<std::uint8_t, 16>& bytes) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> client_id() {
    auto guard = CLIENT_ID_LOCK.lock();
    auto dir = app_data_dir();
    if (!dir) return fail(NO_CONFIG_DIR);
    const auto path = *dir / CLIENT_ID_FILE_NAME;
    if (auto stored = read_file(path); stored && is_valid_utf8(*stored)) {
        std::string_view id = trim_white_space(*stored);
        if (!id.empty()) return std::string(id);
    }
    auto uuid = TRY_PREFIXED("random source: ", random_uuid_v4_hex());
    std::string id = CLIENT_ID_PREFIX + uuid;
    TRY_PREFIXED("create config dir: ", create_dir_all(*dir));
    TRY_PREFIXED("write client id: ", write_file_atomic(path, id));
    return id;
}

}  // namespace qf
