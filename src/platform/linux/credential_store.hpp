#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "platform/credential_store.hpp"

namespace qf {

struct SecretServiceConfig {
    // The longest a write or a delete may take off the loop, its second attempt included: it
    // may wait for the keyring's unlock prompt meanwhile. A keyring that never answers, or a
    // prompt that no one sees, then fails the call like any other refusal of the store.
    std::chrono::milliseconds limit{25000};
    // The longest a read may take off the loop; a read never waits for a prompt.
    std::chrono::milliseconds read_limit{5000};
    // The longest any call may hold up the loop's thread, and any call made, or still in
    // flight, once the program is ending.
    std::chrono::milliseconds loop_limit{1000};
    // Whether the calling thread runs the loop that the keyring must not hold up. None: no
    // thread does.
    std::function<bool()> on_loop;
    // After a call the keyring left unanswered: how long each later look at it may take, and
    // the pause between two looks.
    std::chrono::milliseconds recheck_limit{5000};
    std::chrono::milliseconds recheck_pause{1000};
};

// The Secret Service (libsecret) on the session bus: one item per entry, found by its
// "service" and "account" attributes, holding the secret's bytes as given.
//
// The connection to the service (its session included) is kept between calls. A call that
// fails on it drops it and tries once more on a new one, so a keyring that was restarted
// is reached again without restarting the program.
//
// A keyring that leaves a call unanswered is remembered as such: every later call fails at
// once with that call's text, while a thread of the store's own looks at the keyring again
// until it answers; from then on calls go to it again.
class SecretServiceCredentialStore final : public CredentialStore {
public:
    explicit SecretServiceCredentialStore(SecretServiceConfig config = {});
    // Ends the calls (end_calls) and waits for the store's own thread.
    ~SecretServiceCredentialStore() override;
    SecretServiceCredentialStore(const SecretServiceCredentialStore&) = delete;
    SecretServiceCredentialStore& operator=(const SecretServiceCredentialStore&) = delete;

    Status write(const CredentialEntry& entry, std::string_view secret) override;
    Result<std::optional<std::string>> read(const CredentialEntry& entry) override;
    // Unlocks the entry's locked items first, which may ask the user for the keyring's
    // password; fails when one stays locked or any item is still there afterwards.
    Status remove(const CredentialEntry& entry) override;
    void end_calls() override;

    // Opens the connection on the store's thread, so that the first call (on the loop, say)
    // finds it open even when the keyring is slow to come up; a keyring that does not answer
    // is looked at again as after an unanswered call. Call once GLib's types are registered.
    void connect_ahead();
    // Runs `hook` on the store's thread whenever a keyring that left a call unanswered answers
    // again. It must not call the store: it hands its work elsewhere.
    void when_answering_again(std::function<void()> hook);

    struct Shared;  // the kept connection, the calls in flight and the keyring's last silence

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace qf
