#pragma once
// The system's store of secrets: one secret per entry, named by a service and an account.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qf {

struct CredentialEntry {
    std::string service;
    std::string account;

    // The name the entry is listed under: the account, a point and the service.
    [[nodiscard]] std::string target_name() const { return account + "." + service; }
    bool operator==(const CredentialEntry&) const = default;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Creates or replaces the entry's secret (bytes, kept as given). Fails with the store's text.
    [[nodiscard]] virtual Status write(const CredentialEntry& entry, std::string_view secret) = 0;

    // The entry's secret; none when nothing is stored. Fails with the store's text.
    [[nodiscard]] virtual Result<std::optional<std::string>> read(const CredentialEntry& entry) = 0;

    // Deletes the entry, locked or not; nothing stored is success. Fails with the store's
    // text, also when the entry is still stored afterwards.
    [[nodiscard]] virtual Status remove(const CredentialEntry& entry) = 0;

    // The program is ending: the calls in flight and every later one are kept short (a call
    // in flight is cancelled if the keyring has not answered it soon), so that nothing
    // waits on the store past the end's own limits.
    virtual void end_calls() = 0;
};

}  // namespace qf
