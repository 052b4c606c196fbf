#pragma once
#include <chrono>
#include <memory>

#include "base/guarded.hpp"
#include "platform/credential_store.hpp"

namespace qf {

struct SecretServiceConfig {
    // The longest one call may take, its second attempt included. A keyring that never
    // answers, or waits for a prompt that no one sees, then fails the call like any other
    // refusal of the store.
    std::chrono::milliseconds limit{25000};
};

// The Secret Service (libsecret) on the session bus: one item per entry, found by its
// "service" and "account" attributes, holding the secret's bytes as given.
//
// The connection to the service (its session included) is kept between calls. A call that
// fails on it drops it and tries once more on a new one, so a keyring that was restarted
// is reached again without restarting the program.
class SecretServiceCredentialStore final : public CredentialStore {
public:
    explicit SecretServiceCredentialStore(SecretServiceConfig config = {});
    ~SecretServiceCredentialStore() override;
    SecretServiceCredentialStore(const SecretServiceCredentialStore&) = delete;
    SecretServiceCredentialStore& operator=(const SecretServiceCredentialStore&) = delete;

    Status write(const CredentialEntry& entry, std::string_view secret) override;
    Result<std::optional<std::string>> read(const CredentialEntry& entry) override;
    Status remove(const CredentialEntry& entry) override;

    struct Connection;  // the open service and the main context its own signals arrive on

private:
    template <class Start, class Finish>
    auto call(const Start& start, const Finish& finish);
    [[nodiscard]] std::shared_ptr<Connection> cached();
    void forget(const std::shared_ptr<Connection>& failed);

    SecretServiceConfig m_config;
    Guarded<std::shared_ptr<Connection>> m_connection;
};

}  // namespace qf
