// Runs inside scripts/with-test-services: a private session bus with an unlocked keyring.
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/session_store.hpp"
#include "base/crypto.hpp"
#include "platform/linux/credential_store.hpp"

namespace qf {
namespace {

// A service name of this test run's own, so parallel runs never share an item.
CredentialEntry private_entry() {
    auto id = random_uuid_v4_hex();
    return CredentialEntry{"com.quillfen.desktop.test." + id.value_or("x"), "session"};
}

// Outside the private session these tests would reach the user's own keyring (and its
// stored session): refuse loudly instead.
class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("QUILLFEN_IN_TEST_SESSION"), nullptr) << "run under scripts/with-test-services";
    }
    SecretServiceCredentialStore store;
};

TEST_F(Keyring, WritesReadsReplacesAndDeletesBytes) {
    const CredentialEntry entry = private_entry();
    auto nothing = store.read(entry);
    ASSERT_TRUE(nothing.has_value()) << nothing.error();
    EXPECT_FALSE(nothing->has_value());

    // UTF-16LE bytes carry NULs: the store must keep binary secrets whole.
    const std::string first("{\0\"\0a\0\"\0}\0", 10);
    ASSERT_TRUE(store.write(entry, first).has_value());
    EXPECT_EQ(store.read(entry).value(), std::optional<std::string>(first));

    const std::string second("\xFF\xFE\x00\xD8", 4);
    ASSERT_TRUE(store.write(entry, second).has_value());
    EXPECT_EQ(store.read(entry).value(), std::optional<std::string>(second));

    // Another account under the same service is another item.
    CredentialEntry sibling = entry;
    sibling.account = "other";
    EXPECT_FALSE(store.read(sibling).value().has_value());

    ASSERT_TRUE(store.remove(entry).has_value());
    EXPECT_FALSE(store.read(entry).value().has_value());
    EXPECT_TRUE(store.remove(entry).has_value());  // nothing left: still success
}

TEST_F(Keyring, SessionRoundTripThroughTheSessionEntry) {
    Session s{"tok-\xE4\xBD\xA0", "cid", static_cast<std::int64_t>(unix_now_secs()) + 3600, "a@example.com", "u1"};
    ASSERT_TRUE(store_session(store, s).has_value());
    EXPECT_EQ(load_valid_session(store), s);
    EXPECT_TRUE(stored_session_has_token(store, s.session_token));
    delete_session_locked(store);
    EXPECT_FALSE(load_session(store).has_value());
}

}  // namespace
}  // namespace qf
