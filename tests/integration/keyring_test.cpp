// The Secret Service store against a real gnome-keyring-daemon on a session bus of these
// tests' own: the process's session bus is pointed at it before anything connects, so the
// tests can stop and start the keyring, or put a keyring that never answers in its place,
// without touching the keyring other tests share. Runs inside scripts/with-test-services.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "account/session_store.hpp"
#include "base/crypto.hpp"
#include "platform/linux/credential_store.hpp"
#include "support/bus_peer.hpp"
#include "support/eventually.hpp"
#include "support/subprocess.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";

// A private session bus with a keyring daemon on it whose login keyring is unlocked (made
// with a throw-away password on the first start, unlocked with it on every later one). The
// bus finds no service files, so nothing on it ever starts a keyring of its own over the
// user's keyrings while these tests stop theirs.
class KeyringSession {
public:
    KeyringSession() : m_peer(m_bus.address()) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.address().c_str(), 1);
        std::filesystem::create_directories(m_dir.path() / "data");
        // The daemon refuses a control folder that others may enter and falls back to the one
        // that every keyring of this runtime folder shares.
        std::filesystem::create_directories(m_dir.path() / "control");
        std::filesystem::permissions(m_dir.path() / "control", std::filesystem::perms::owner_all);
        start_daemon();
    }

    [[nodiscard]] bool ready() { return m_peer.connected() && m_daemon && unlocked(); }
    [[nodiscard]] bool has_owner() { return m_peer.name_has_owner(SECRETS_NAME); }
    // The login keyring answers on the bus and is unlocked: no store waits for a password
    // prompt.
    [[nodiscard]] bool unlocked() {
        auto locked = m_peer.property(SECRETS_NAME, "/org/freedesktop/secrets/aliases/default",
                                      "org.freedesktop.Secret.Collection", "Locked");
        return locked && *locked == Json(false);
    }

    // Ends the daemon and waits until its name is free.
    void stop_daemon() {
        m_daemon.reset();
        EXPECT_TRUE(test::eventually([&] { return !has_owner(); }, "the keyring to leave the bus"));
    }
    // Starts a new daemon over the same keyrings and waits until they are unlocked.
    void start_daemon() {
        const auto dir = m_dir.path().string();
        m_daemon = std::make_unique<test::BackgroundProgram>(
            std::vector<std::string>{"env", "XDG_DATA_HOME=" + dir + "/data", "gnome-keyring-daemon", "--foreground",
                                     "--unlock", "--components=secrets", "--control-directory=" + dir + "/control"},
            3, PASSWORD);
        EXPECT_TRUE(test::eventually([&] { return unlocked(); }, "the keyring on the bus, unlocked"));
    }
    void restart_daemon() {
        stop_daemon();
        start_daemon();
    }
    // Locks the login keyring through the Secret Service, as a screen lock does on some
    // desktops. The next start_daemon unlocks it again.
    [[nodiscard]] bool lock() {
        auto alias = m_peer.call(SECRETS_NAME, SERVICE_PATH, SERVICE_INTERFACE, "ReadAlias", g_variant_new("(s)", "default"));
        if (!alias) return false;
        const std::string collection = (*alias)[0];
        const gchar* paths[] = {collection.c_str(), nullptr};
        auto locked = m_peer.call(SECRETS_NAME, SERVICE_PATH, SERVICE_INTERFACE, "Lock", g_variant_new("(^ao)", paths));
        return locked.has_value() && !unlocked();
    }

    test::BusPeer& peer() { return m_peer; }

private:
    static constexpr const char* PASSWORD = "quillfen-test-keyring";
    static constexpr const char* SERVICE_PATH = "/org/freedesktop/secrets";
    static constexpr const char* SERVICE_INTERFACE = "org.freedesktop.Secret.Service";
    test::TempDir m_dir;
    // Where the bus looks for service files: nowhere.
    test::ScopedEnv m_data_home{"XDG_DATA_HOME", (m_dir.path() / "none").string()};
    test::ScopedEnv m_data_dirs{"XDG_DATA_DIRS", (m_dir.path() / "none").string()};
    test::PrivateBus m_bus;
    test::BusPeer m_peer;
    std::unique_ptr<test::BackgroundProgram> m_daemon;
};

// One per process, made before anything in it reaches the session bus.
KeyringSession& keyring_session() {
    static KeyringSession session;
    return session;
}

// A service name of this test run's own, so runs never share an item.
CredentialEntry private_entry() {
    auto id = random_uuid_v4_hex();
    return CredentialEntry{"com.quillfen.desktop.test." + id.value_or("x"), "session"};
}

Session session_for(const std::string& token) {
    return Session{token, "cid", static_cast<std::int64_t>(unix_now_secs()) + 3600, "a@example.com", "u1"};
}

// Every call of the store bounded by `limit`, on the loop or off it, and quick looks at a
// keyring that left one unanswered.
SecretServiceConfig limited_to(std::chrono::milliseconds limit) {
    SecretServiceConfig config;
    config.limit = limit;
    config.read_limit = limit;
    config.loop_limit = limit;
    config.recheck_limit = 1s;
    config.recheck_pause = 100ms;
    return config;
}

using Clock = std::chrono::steady_clock;

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("QUILLFEN_IN_TEST_SESSION"), nullptr) << "run under scripts/with-test-services";
        ASSERT_TRUE(keyring_session().ready()) << "no keyring on the tests' own bus";
    }
    KeyringSession& keyring = keyring_session();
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
    Session s = session_for("tok-\xE4\xBD\xA0");
    ASSERT_TRUE(store_session(store, s).has_value());
    EXPECT_EQ(load_valid_session(store), s);
    EXPECT_TRUE(stored_session_has_token(store, s.session_token));
    delete_session_locked(store);
    EXPECT_FALSE(load_session(store).has_value());
}

// The keyring restarts under a store that has talked to it; whatever the store does first
// afterwards, a sign-in, a read and a sign-out then work without a new store.
TEST_F(Keyring, AKeyringThatRestartedIsReachedAgain) {
    struct Case {
        const char* first;  // the first call after the restart
    };
    const Case cases[] = {{"sign in"}, {"read"}, {"sign out"}};
    const Session before = session_for("before");
    const Session after = session_for("after");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ASSERT_TRUE(store_session(store, before).has_value());
        ASSERT_EQ(load_valid_session(store), before);
        keyring.restart_daemon();

        const std::string first(c.first);
        if (first == "read") {
            EXPECT_EQ(load_valid_session(store), before);
        } else if (first == "sign out") {
            auto removed = remove_session_locked(store);
            EXPECT_TRUE(removed.has_value()) << removed.error();
        }
        auto stored = store_session(store, after);
        ASSERT_TRUE(stored.has_value()) << stored.error();
        EXPECT_EQ(load_valid_session(store), after);
        auto removed = remove_session_locked(store);
        ASSERT_TRUE(removed.has_value()) << removed.error();
        EXPECT_FALSE(load_session(store).has_value());
    }
}

// A keyring that holds the name but never answers: every call, on a store that never
// reached a keyring and on one that did, fails within its limit in the store's own words.
TEST_F(Keyring, AKeyringThatNeverAnswersFailsEachCallWithinItsLimit) {
    constexpr auto LIMIT = 300ms;
    SecretServiceCredentialStore used(limited_to(LIMIT));
    // The store keeps its connection to the keyring (a loaded machine may need a few tries
    // within the short limit).
    ASSERT_TRUE(test::eventually([&] { return store_session(used, session_for("kept")).has_value(); },
                                 "the store to reach the keyring"));
    keyring.stop_daemon();
    ASSERT_TRUE(keyring.peer().own_name_silently(SECRETS_NAME));

    const CredentialEntry entry = session_entry();
    struct Case {
        const char* name;
        std::function<Status(CredentialStore&)> call;
    };
    const Case cases[] = {
        {"write", [&](CredentialStore& s) { return s.write(entry, "secret"); }},
        {"read",
         [&](CredentialStore& s) -> Status {
             TRY(s.read(entry));
             return {};
         }},
        {"remove", [&](CredentialStore& s) { return s.remove(entry); }},
    };
    for (const auto& c : cases) {
        SecretServiceCredentialStore fresh(limited_to(LIMIT));
        for (CredentialStore* target : std::array<CredentialStore*, 2>{&used, &fresh}) {
            SCOPED_TRACE(std::string(c.name) + (target == &used ? " on a store that had reached it" : " on a new store"));
            const auto started = std::chrono::steady_clock::now();
            Status done = c.call(*target);
            const auto took = std::chrono::steady_clock::now() - started;
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error(), "the keyring did not answer within 300 ms");
            // Well below the bus's own 25 s time-out: the store's limit ended the call.
            EXPECT_LT(took, 10s);
        }
    }

    keyring.peer().stop_being_silent();
    keyring.start_daemon();
}

// A locked keyring: libsecret's own clear would skip the item and report success. A sign-out
// must either delete the session (after the keyring was unlocked) or be refused, never
// report success with the session still stored. Nobody can answer the unlock prompt on this
// bus, so here it is refused.
TEST_F(Keyring, ASignOutOnALockedKeyringDeletesTheSessionOrIsRefused) {
    const Session stored = session_for("locked");
    ASSERT_TRUE(store_session(store, stored).has_value());
    ASSERT_TRUE(keyring.lock());

    const Status removed = remove_session_locked(store);

    keyring.restart_daemon();  // unlocked again
    const std::optional<Session> left = load_session(store);
    if (removed) {
        EXPECT_FALSE(left.has_value()) << "signed out, yet the session is still stored";
    } else {
        EXPECT_EQ(left, stored) << "refused, yet the session is gone";
    }
    EXPECT_FALSE(removed.has_value()) << "no one can unlock the keyring on this bus";
    delete_session_locked(store);
}

// A keyring that left a call on the loop unanswered: every later call, on the loop or off
// it, fails at once in the same words, while the store looks at it off the loop; once it
// answers again, the store says so once and calls reach it again.
TEST_F(Keyring, AKeyringThatLeftACallUnansweredIsNotWaitedForAgainUntilItAnswers) {
    std::atomic<bool> on_loop{true};
    SecretServiceConfig config = limited_to(20s);  // what a call off the loop would wait
    config.loop_limit = 300ms;
    config.on_loop = [&on_loop] { return on_loop.load(); };
    SecretServiceCredentialStore limited(config);
    std::atomic<int> answered_again{0};
    limited.when_answering_again([&] { ++answered_again; });
    const Session stored = session_for("kept");
    ASSERT_TRUE(test::eventually([&] { return store_session(limited, stored).has_value(); },
                                 "the store to reach the keyring"));
    keyring.stop_daemon();
    ASSERT_TRUE(keyring.peer().own_name_silently(SECRETS_NAME));

    auto read = limited.read(session_entry());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "the keyring did not answer within 300 ms");

    on_loop = false;
    const CredentialEntry entry = session_entry();
    struct Case {
        const char* name;
        std::function<Status()> call;
    };
    const Case cases[] = {
        {"read",
         [&]() -> Status {
             TRY(limited.read(entry));
             return {};
         }},
        {"write", [&] { return limited.write(entry, "secret"); }},
        {"remove", [&] { return limited.remove(entry); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();
        const Status done = c.call();
        const auto took = Clock::now() - started;
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), "the keyring did not answer within 300 ms");
        // Far below the 20 s that waiting for the keyring would take.
        EXPECT_LT(took, 10s);
    }

    keyring.peer().stop_being_silent();
    keyring.start_daemon();
    EXPECT_TRUE(test::eventually([&] { return load_session(limited) == stored; }, "the keyring answering again"));
    EXPECT_TRUE(test::eventually([&] { return answered_again.load() > 0; }, "the store saying so"));
    EXPECT_EQ(answered_again.load(), 1);
    delete_session_locked(limited);
}

// At the program's end a call that waits for a keyring that never answers is cancelled after
// the short limit, and later calls keep to it too: nothing waits for the keyring past the
// end's bounds, while a keyring that answers still answers the end's own calls (a finishing
// round's, which keeps its history record).
TEST_F(Keyring, TheEndCancelsACallInFlightAndKeepsLaterOnesShort) {
    SecretServiceConfig config = limited_to(60s);
    config.loop_limit = 300ms;
    SecretServiceCredentialStore waiting(config);
    ASSERT_TRUE(test::eventually([&] { return store_session(waiting, session_for("kept")).has_value(); },
                                 "the store to reach the keyring"));
    keyring.stop_daemon();
    ASSERT_TRUE(keyring.peer().own_name_silently(SECRETS_NAME));
    const std::size_t unanswered_before = keyring.peer().unanswered_calls();

    std::optional<Result<std::optional<std::string>>> read;
    Clock::time_point ended_at;
    std::thread reader([&] {
        read = waiting.read(session_entry());
        ended_at = Clock::now();
    });
    // The read waits for the keyring.
    ASSERT_TRUE(test::eventually([&] { return keyring.peer().unanswered_calls() > unanswered_before; },
                                 "the read to reach the keyring"));
    const auto end_at = Clock::now();
    waiting.end_calls();
    reader.join();
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->has_value());
    EXPECT_EQ(read->error(), "the keyring's calls ended with the program");
    // Far below its own 60 s limit, yet not at once.
    EXPECT_LT(ended_at - end_at, 10s);
    EXPECT_GE(ended_at - end_at, 300ms);

    const auto later_at = Clock::now();
    const Status later = waiting.write(session_entry(), "secret");
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), "the keyring did not answer within 300 ms");
    EXPECT_LT(Clock::now() - later_at, 10s);

    keyring.peer().stop_being_silent();
    keyring.start_daemon();
    const Session stored = session_for("after the end");
    EXPECT_TRUE(test::eventually([&] { return store_session(waiting, stored).has_value(); }, "a call after the end"));
    EXPECT_EQ(load_session(store), stored);
    delete_session_locked(store);
}

}  // namespace
}  // namespace qf
