/*
 * Checks that record_history_owner keeps three things in step when an account signs in: the local
 * history, the marker naming its owner, and the stored session. Tests that need files seed them
 * with start_with, sign in against a fake credential store, and read the results back. The history
 * is dealt with before the session is stored, so the failure tests break each step in turn and
 * check what remains. A last group covers two sign-ins at once and a machine without an app data
 * folder.
 */
#include "account/sign_in_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "state/history_owner.hpp"
#include "platform/fake/credential_store.hpp"
#include "support/eventually.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Compared as exact text after a failed sign-in, to show that the file came back unchanged.
const std::string HISTORY = R"([{"id":"a","at":1,"text":"x","written":true}])";

class RecordHistoryOwner : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(appdata.app_dir()); }
    // Rewrites both files, so a looped case inherits nothing from the one before. Without an owner
    // the marker is removed, not left empty.
    void start_with(const std::optional<std::string>& owner) {
        test::write_all(history, HISTORY);
        fs::remove(marker);
        if (owner) test::write_all(marker, history_owner_marker(*owner));
    }
    // The expiry is fixed, so two sessions built from the same arguments are equal and can be
    // compared with what was loaded.
    [[nodiscard]] Session session_of(std::string user_id, std::string token = "tok") const {
        return Session{std::move(token), "cid", 4102444800, "a@example.com", std::move(user_id)};
    }
    // No value means the file is missing, which differs from an empty marker.
    [[nodiscard]] std::optional<std::string> marker_text() const {
        if (!fs::exists(marker)) return std::nullopt;
        return test::read_all(marker);
    }

    // Must stay above the two paths, which are initialised from it in declaration order.
    test::ScopedAppData appdata;
    fs::path history = appdata.app_dir() / "history.json";
    fs::path marker = appdata.app_dir() / "history-owner";
    FakeCredentialStore store;
};

TEST_F(RecordHistoryOwner, KeepsOnlyTheOwnersHistoryAndStoresTheSession) {
    struct Case {
        const char* name;
        std::optional<std::string> owner;
        std::string user_id;
        bool history_kept;
        std::optional<std::string> marker_after;
    };
    // The history survives only when the marker already names the account: u1 after u1 keeps it,
    // u1 after u2 loses it. An empty user id can own nothing, so both the history and the marker
    // go.
    const Case cases[] = {
        {"same account", "u1", "u1", true, history_owner_marker("u1")},
        {"another account", "u2", "u1", false, history_owner_marker("u1")},
        {"no marker counts as another account", std::nullopt, "u1", false, history_owner_marker("u1")},
        {"no user id", "u1", "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        start_with(c.owner);
        auto recorded = record_history_owner(store, session_of(c.user_id));
        ASSERT_TRUE(recorded.has_value()) << c.name << ": " << recorded.error().message;
        EXPECT_EQ(fs::exists(history), c.history_kept) << c.name;
        EXPECT_EQ(marker_text(), c.marker_after) << c.name;
        // The session is stored in every case, even when the history was dropped.
        EXPECT_EQ(load_session(store), session_of(c.user_id)) << c.name;
    }
}

TEST_F(RecordHistoryOwner, AHistoryFailureStoresNothing) {
    start_with("u2");
    // A directory with content occupies the name the history is moved to, so the move fails.
    fs::create_directories(appdata.app_dir() / "history.json.sign-in" / "blocker");  // cannot be set aside
    auto recorded = record_history_owner(store, session_of("u1"));
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(recorded.error().key, "error.local_storage");
    EXPECT_TRUE(recorded.error().message.starts_with("clear history: ")) << recorded.error().message;
    EXPECT_FALSE(load_session(store).has_value());
    // Zero writes shows that the store was never tried, not that a session was written and then
    // removed.
    EXPECT_EQ(store.writes(), 0);
}

TEST_F(RecordHistoryOwner, AStoreFailureKeepsTheSignedInAccountsHistoryAndMarker) {
    start_with("u2");
    // Has to come before fail_writes, which would refuse this session too.
    ASSERT_TRUE(store_session(store, session_of("u2", "old")).has_value());
    store.fail_writes("keyring is locked");
    auto recorded = record_history_owner(store, session_of("u1"));
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(recorded.error().key, "error.credential_store");
    EXPECT_EQ(recorded.error().message, "store session: keyring is locked");
    EXPECT_EQ(test::read_all(history), HISTORY);
    EXPECT_EQ(marker_text(), history_owner_marker("u2"));
    EXPECT_EQ(load_session(store)->session_token, "old");  // the previous session stays

    // The retry, once the store takes it, gives u1 a fresh history and leaves nothing of u2's.
    store.fail_writes(std::nullopt);
    ASSERT_TRUE(record_history_owner(store, session_of("u1")).has_value());
    EXPECT_FALSE(fs::exists(history));
    // The copy set aside during the sign-in must not outlive it, or u2's entries would remain on
    // disk.
    EXPECT_FALSE(fs::exists(appdata.app_dir() / "history.json.sign-in"));
    EXPECT_EQ(marker_text(), history_owner_marker("u1"));
}

TEST_F(RecordHistoryOwner, TwoSignInsAtOnceEndWithMarkerAndSessionOfOneAccount) {
    // Sign-in a stops between its owner step and its store until sign-in b has finished, or
    // (as b cannot get in meanwhile) until a while has passed: b's owner step and store must
    // never fall into that gap.
    start_with("u0");
    std::atomic<bool> a_waiting{false}, b_done{false};
    // The hook runs inside both sign-ins, so it lets b pass at once and holds only a.
    set_sign_in_store_hook_for_test([&](const Session& s) {
        if (s.user_id != "a") return;
        // Tells the test that a is in the gap. If b is kept out until a finishes, b_done cannot
        // become true and the wait runs its full two seconds; that is the expected course, so its
        // result is ignored.
        a_waiting = true;
        (void)test::eventually([&] { return b_done.load(); }, "sign-in b", std::chrono::milliseconds(2000));
    });
    std::optional<Result<void, AppError>> first, second;
    std::thread a([&] { first = record_history_owner(store, session_of("a", "ta")); });
    // Starting b only now fixes the order, which is why b must be the final owner.
    EXPECT_TRUE(test::eventually([&] { return a_waiting.load(); }, "sign-in a to make its owner step"));
    std::thread b([&] {
        second = record_history_owner(store, session_of("b", "tb"));
        b_done = true;
    });
    a.join();
    b.join();
    // Cleared after both joins, since the hook refers to locals of this test and may be called
    // while either thread runs.
    set_sign_in_store_hook_for_test({});
    ASSERT_TRUE(*first && *second);
    const auto stored = load_session(store);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->user_id, "b");  // the later sign-in wins, and whole
    EXPECT_EQ(marker_text(), history_owner_marker(stored->user_id));
}

TEST_F(RecordHistoryOwner, WithoutAnAppDataFolderOnlyTheSessionIsStored) {
    // With all three variables unset there is no base for the app folder; each is restored at the
    // end of the test.
    test::ScopedEnv a("APPDATA", std::nullopt), x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
    ASSERT_TRUE(record_history_owner(store, session_of("u1")).has_value());
    EXPECT_EQ(load_session(store), session_of("u1"));
}

}  // namespace
}  // namespace qf
