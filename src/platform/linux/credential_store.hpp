#pragma once
#include "platform/credential_store.hpp"

namespace qf {

// The Secret Service (libsecret) on the session bus: one item per entry, found by its
// "service" and "account" attributes, holding the secret's bytes as given.
class SecretServiceCredentialStore final : public CredentialStore {
public:
    Status write(const CredentialEntry& entry, std::string_view secret) override;
    Result<std::optional<std::string>> read(const CredentialEntry& entry) override;
    Status remove(const CredentialEntry& entry) override;
};

}  // namespace qf
