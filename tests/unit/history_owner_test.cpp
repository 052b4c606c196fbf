/*
 * Runs the history owner functions against real files in a scoped app folder and checks which
 * names and bytes are left. A claim compares the marker file with the digest of the user id; on a
 * mismatch it sets the old texts aside, then writes the new marker. Its result goes on to revert,
 * which restores the earlier state, or to settle, which deletes what was set aside. Adopting and
 * forgetting touch the marker alone. The order inside a claim matters, because a failing later
 * step has to undo the earlier one.
 */
#include "state/history_owner.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "state/history.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// The digest is spelled out rather than computed, so a changed derivation fails here; such a
// change would make marker files already on disk stop matching their accounts.
const std::string U1_MARKER = "cb4ced898376569f5144eb262e01d4811443b9f187b4225762785a5690846ba2";
// One record in the compact form. Tests compare these bytes to show that a history came back
// whole, not merely that some file exists.
const std::string HISTORY = "[{\"id\":\"a\",\"at\":1,\"text\":\"x\",\"written\":true}]";

std::string upper(std::string text) {
    // The cast to unsigned char is required: toupper is undefined for negative values other than
    // EOF, and a plain char may be signed. Digits pass through unchanged.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class HistoryOwnerTest : public ::testing::Test {
protected:
    // Must stay above the two paths, because members are initialised in declaration order and both
    // paths are built from it.
    test::ScopedAppData appdata;
    fs::path history = appdata.app_dir() / "history.json";
    fs::path marker = appdata.app_dir() / "history-owner";

    void put(const fs::path& path, const std::string& bytes) {
        fs::create_directories(appdata.app_dir());
        test::write_all(path, bytes);
    }
    // Starts from history.json and the marker file holding `stored` (none: no marker file).
    void start_with(const std::optional<std::string>& stored) {
        // Table tests call this repeatedly within one fixture, so a marker from the previous case
        // has to go before a case without one. Removing a missing file is no error.
        fs::remove(marker);
        put(history, HISTORY);
        if (stored) put(marker, *stored);
    }
};

TEST(HistoryOwnerMarker, IsLowerCaseHexOfThePrefixedUserId) {
    EXPECT_EQ(history_owner_marker("u1"), U1_MARKER);
    // An empty id still yields a full digest, so a marker can match it. The claim table relies on
    // this to show that a match is not enough for an empty user id.
    EXPECT_EQ(history_owner_marker("").size(), 64u);
    EXPECT_NE(history_owner_marker("u2"), U1_MARKER);
}

TEST_F(HistoryOwnerTest, ClaimKeepsTheHistoryOnlyForTheAccountTheMarkerNames) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        const char* user_id;
        bool history_kept;
        std::optional<std::string> marker_after;
    };
    // White space around the digest is ignored, the no-break space included, but letter case
    // counts. A match leaves the file's bytes alone: a marker ending in a line break keeps it. An
    // empty or non-UTF-8 marker counts as a mismatch. An empty user id loses the history even when
    // the stored digest matches, and its marker is deleted instead of written.
    const Case cases[] = {
        {"same account", U1_MARKER, "u1", true, U1_MARKER},
        {"same account with a line break", U1_MARKER + "\r\n", "u1", true, U1_MARKER + "\r\n"},
        {"same account between blanks", " \t" + U1_MARKER + "\u00A0 ", "u1", true, " \t" + U1_MARKER + "\u00A0 "},
        {"upper-case digest", upper(U1_MARKER), "u1", false, U1_MARKER},
        {"another account", history_owner_marker("u2"), "u1", false, U1_MARKER},
        {"no marker", std::nullopt, "u1", false, U1_MARKER},
        {"empty marker file", "", "u1", false, U1_MARKER},
        {"marker not UTF-8", U1_MARKER + "\xFF", "u1", false, U1_MARKER},
        {"empty user id", history_owner_marker(""), "", false, std::nullopt},
        {"empty user id without marker", std::nullopt, "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        start_with(c.stored);
        auto claimed = claim_history_owner(c.user_id);
        // The streamed error is evaluated only when the assertion fails; reading error() from a
        // result that holds a value would be undefined.
        ASSERT_TRUE(claimed.has_value()) << c.name << ": " << claimed.error();
        EXPECT_EQ(fs::exists(history), c.history_kept) << c.name;
        if (c.marker_after) {
            EXPECT_EQ(test::read_all(marker), *c.marker_after) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(marker)) << c.name;
        }
    }
}

TEST_F(HistoryOwnerTest, ClaimRemovesTheSetAsideHistoryToo) {
    start_with(history_owner_marker("u2"));
    // A cut-off JSON text still contains the old account's words, so it has to leave with
    // history.json even though it cannot be parsed.
    put(appdata.app_dir() / "history.json.unreadable", "[{\"id\":");
    ASSERT_TRUE(claim_history_owner("u1").has_value());
    EXPECT_FALSE(fs::exists(appdata.app_dir() / "history.json.unreadable"));
}

TEST_F(HistoryOwnerTest, ClaimOnAnEmptyFolderWritesTheMarker) {
    // Neither file was put in place first, so having nothing to set aside counts as success and
    // the marker is still written.
    ASSERT_TRUE(claim_history_owner("u1").has_value());
    EXPECT_EQ(test::read_all(marker), U1_MARKER);
    EXPECT_FALSE(fs::exists(history));
}

TEST_F(HistoryOwnerTest, ClaimFailuresNameTheirStepAndLeaveEverythingAsItWas) {
    // The history cannot be set aside: the marker stays as it was.
    start_with(history_owner_marker("u2"));
    const fs::path aside = appdata.app_dir() / "history.json.sign-in";
    // A folder at the set-aside name blocks the move. The inner folder makes it non-empty, so a
    // plain remove cannot clear it out of the way.
    fs::create_directories(aside / "occupied");
    auto claimed = claim_history_owner("u1");
    ASSERT_FALSE(claimed.has_value());
    EXPECT_TRUE(claimed.error().starts_with("clear history: ")) << claimed.error();
    EXPECT_EQ(test::read_all(marker), history_owner_marker("u2"));
    EXPECT_EQ(test::read_all(history), HISTORY);
    // Without this the next claim would stop at the same step and never reach the writing of the
    // marker.
    fs::remove_all(aside);

    // The marker cannot be written: history and marker as they were.
    put(history, HISTORY);
    fs::remove(marker);
    // The marker name is now a non-empty folder: it cannot be read as a marker, so the history is
    // set aside, and it cannot be replaced by a file, so the following write fails.
    fs::create_directories(marker / "occupied");
    claimed = claim_history_owner("u1");
    ASSERT_FALSE(claimed.has_value());
    EXPECT_TRUE(claimed.error().starts_with("write history owner: ")) << claimed.error();
    EXPECT_EQ(test::read_all(history), HISTORY);  // a failed step puts the history back

    // The same folder in the way of an empty user id's delete.
    claimed = claim_history_owner("");
    ASSERT_FALSE(claimed.has_value());
    EXPECT_TRUE(claimed.error().starts_with("forget history owner: ")) << claimed.error();
    EXPECT_EQ(test::read_all(history), HISTORY);
}

TEST(HistoryOwnerFolder, ClaimReportsAFolderThatCannotBeMade) {
    test::TempDir dir;
    test::write_all(dir.path() / "plain-file", "x");
    // The app folder would have to lie beneath a plain file, so creating it fails before history
    // or marker come into play.
    test::ScopedEnv a("APPDATA", (dir.path() / "plain-file").string());
    auto claimed = claim_history_owner("u1");
    ASSERT_FALSE(claimed.has_value());
    EXPECT_TRUE(claimed.error().starts_with("create config dir: ")) << claimed.error();
}

TEST(HistoryOwnerFolder, WithoutAFolderEveryStepIsSkipped) {
    // With all three variables unset no config folder can be located. Claim and forget then report
    // success and adopt stays silent, since there is no history to protect.
    test::ScopedEnv a("APPDATA", std::nullopt), x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
    EXPECT_EQ(history_owner_path(), std::nullopt);
    EXPECT_TRUE(claim_history_owner("u1").has_value());
    EXPECT_TRUE(forget_history_owner().has_value());
    test::LogCapture log;
    adopt_history_owner("u1");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HistoryOwnerTest, AdoptWritesAMarkerOnlyWhereNoneCanBeRead) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        const char* user_id;
        std::optional<std::string> marker_after;
    };
    // Adopting fills a gap and does not take over. An empty file is readable text, so it stays,
    // whereas a claim treats it as a mismatch; bytes that are not UTF-8 count as unreadable and
    // are replaced.
    const Case cases[] = {
        {"no marker", std::nullopt, "u1", U1_MARKER},
        {"marker not UTF-8", "\xFF\xFE", "u1", U1_MARKER},
        {"another account's marker stays", history_owner_marker("u2"), "u1", history_owner_marker("u2")},
        {"an empty file stays", "", "u1", ""},
        {"empty user id", std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        start_with(c.stored);
        adopt_history_owner(c.user_id);
        EXPECT_EQ(test::read_all(history), HISTORY) << c.name;  // the history is never touched
        if (c.marker_after) {
            EXPECT_EQ(test::read_all(marker), *c.marker_after) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(marker)) << c.name;
        }
    }
}

TEST_F(HistoryOwnerTest, AdoptFailureIsOnlyLogged) {
    // The non-empty folder makes the marker write fail. The single log line expected below joins
    // the prefix of the adoption with that of the failed step.
    fs::create_directories(marker / "occupied");
    test::LogCapture log;
    adopt_history_owner("u1");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("history owner not recorded: write history owner: ")) << lines[0];
}

TEST_F(HistoryOwnerTest, ForgetDeletesTheMarkerAndAMissingOneIsFine) {
    put(marker, U1_MARKER);
    ASSERT_TRUE(forget_history_owner().has_value());
    EXPECT_FALSE(fs::exists(marker));
    // The marker is already gone here, so forgetting can be repeated without an error.
    EXPECT_TRUE(forget_history_owner().has_value());
}

TEST_F(HistoryOwnerTest, AClaimSetsTheHistoryAsideUntilItIsSettledOrReverted) {
    // The trailing line break shows that a revert restores the stored bytes: a digest computed
    // afresh from the user id would lack it.
    const std::string old_marker = history_owner_marker("old") + "\n";
    const fs::path unreadable = appdata.app_dir() / "history.json.unreadable";

    // Reverted (the session was not stored): texts and marker of the old account come back,
    // over whatever was written meanwhile.
    start_with(old_marker);
    put(unreadable, "[{\"id\":");
    auto claim = claim_history_owner("new");
    ASSERT_TRUE(claim.has_value()) << claim.error();
    EXPECT_FALSE(fs::exists(history));
    EXPECT_FALSE(fs::exists(unreadable));
    EXPECT_EQ(test::read_all(marker), history_owner_marker("new"));
    EXPECT_TRUE(load_history().empty());
    ASSERT_TRUE(apply_history_retention(HistoryRetention::Days7).has_value());  // writes an empty list
    // history.json exists again with an empty list at this point, so the revert has to replace a
    // file and not just move one back to a free name.
    ASSERT_TRUE(revert_history_claim(*claim).has_value());
    EXPECT_EQ(test::read_all(history), HISTORY);
    EXPECT_EQ(test::read_all(unreadable), "[{\"id\":");
    EXPECT_EQ(test::read_all(marker), old_marker);

    // Settled (the session was stored): nothing of the old account is left anywhere.
    claim = claim_history_owner("new");
    ASSERT_TRUE(claim.has_value()) << claim.error();
    ASSERT_TRUE(settle_history_claim(*claim).has_value());
    // Listing the folder catches a leftover under whatever name, including set-aside copies that a
    // check of known names would miss.
    for (const auto& entry : fs::directory_iterator(appdata.app_dir())) {
        EXPECT_EQ(entry.path().filename(), "history-owner") << entry.path();
    }
    EXPECT_EQ(test::read_all(marker), history_owner_marker("new"));
}

TEST_F(HistoryOwnerTest, ARevertWithoutAPreviousMarkerLeavesNone) {
    start_with(std::nullopt);
    auto claim = claim_history_owner("new");
    ASSERT_TRUE(claim.has_value());
    // The claim has to remember that there was no marker, so the revert deletes the new one
    // instead of writing an empty file.
    ASSERT_TRUE(revert_history_claim(*claim).has_value());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(test::read_all(history), HISTORY);
}

TEST_F(HistoryOwnerTest, AStaleSetAsideCopyNeverComesBackWithAnotherClaim) {
    // An earlier sign-in could not delete what it set aside; this claim finds no history.
    start_with(history_owner_marker("b"));
    // Leaves b's marker with a stale set-aside copy and no history.json. If the claim for c left
    // that copy alone, the revert would bring it back as b's history.
    fs::rename(history, appdata.app_dir() / "history.json.sign-in");
    auto claim = claim_history_owner("c");
    ASSERT_TRUE(claim.has_value());
    ASSERT_TRUE(revert_history_claim(*claim).has_value());
    EXPECT_FALSE(fs::exists(history));
    EXPECT_EQ(test::read_all(marker), history_owner_marker("b"));
}

TEST_F(HistoryOwnerTest, AnUnchangedClaimHasNothingToSettleOrRevert) {
    start_with(U1_MARKER);
    auto claim = claim_history_owner("u1");
    ASSERT_TRUE(claim.has_value());
    // The flag tells that nothing was set aside or written. Revert and settle then do nothing, so
    // both may be called on this claim, in either order, without checking it first.
    EXPECT_FALSE(claim->changed);
    ASSERT_TRUE(revert_history_claim(*claim).has_value());
    ASSERT_TRUE(settle_history_claim(*claim).has_value());
    EXPECT_EQ(test::read_all(history), HISTORY);
    EXPECT_EQ(test::read_all(marker), U1_MARKER);
}

}  // namespace
}  // namespace qf
