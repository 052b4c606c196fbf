/*
 * Checks the table that gives one ticket to each pair of code and session token, its limit on
 * size, and what it does when no random bytes can be had. The first three tests use a table of
 * their own. The last works on the global PENDING_REDEMPTIONS, which it leaves empty and
 * unpoisoned for whatever runs next.
 */
#include "account/pending_redemptions.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/crypto.hpp"

namespace qf {
namespace {

TEST(PendingRedemptions, OneTicketPerCodeAndSessionHoldingNoToken) {
    PendingRedemptions table;
    const std::string ticket = table.ticket_for("ABCD12", "token-a").value();
    // The shape of a random UUID in lower case: the fixed 4 is the version and [89ab] the variant.
    EXPECT_TRUE(std::regex_match(ticket, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << ticket;
    EXPECT_EQ(table.ticket_for("ABCD12", "token-a").value(), ticket);
    const std::string other_session = table.ticket_for("ABCD12", "token-b").value();
    const std::string other_code = table.ticket_for("ABCD13", "token-a").value();
    EXPECT_NE(other_session, ticket);
    EXPECT_NE(other_code, ticket);
    // Four requests made three entries, since the repeated one got its existing ticket back.
    EXPECT_EQ(table.size(), 3u);

    auto entry = table.find(ticket);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->code, "ABCD12");
    EXPECT_EQ(entry->session_token_sha256, sha256("token-a"));  // the hash, never the token
    EXPECT_TRUE(entry->made_by("token-a"));
    EXPECT_FALSE(entry->made_by("token-b"));
    EXPECT_FALSE(table.find(ticket.substr(1)).has_value());
    EXPECT_FALSE(table.find(" " + ticket).has_value());  // looked up exactly as given
}

TEST(PendingRedemptions, TheOldestGoesWhenTheTableIsFull) {
    PendingRedemptions table;
    std::vector<std::string> tickets;
    // The <= makes one entry more than the table holds, so CODE0 has to go and CODE1 becomes the
    // oldest.
    for (std::size_t i = 0; i <= PENDING_REDEMPTIONS_MAX; ++i) {
        tickets.push_back(table.ticket_for("CODE" + std::to_string(i), "token").value());
    }
    EXPECT_EQ(table.size(), PENDING_REDEMPTIONS_MAX);
    EXPECT_FALSE(table.find(tickets.front()).has_value());
    EXPECT_TRUE(table.find(tickets[1]).has_value());
    EXPECT_TRUE(table.find(tickets.back()).has_value());
    // A preview again of the evicted code gets a new ticket.
    EXPECT_NE(table.ticket_for("CODE0", "token").value(), tickets.front());
}

TEST(PendingRedemptions, ARandomSourceThatRefusesMakesNoEntry) {
    PendingRedemptions table;
    // Makes one random draw fail. The request must then return an error and leave no half-made
    // entry behind.
    fail_next_random_draws_for_test(1);
    EXPECT_FALSE(table.ticket_for("ABCD12", "token").has_value());
    EXPECT_EQ(table.size(), 0u);
}

TEST(PendingRedemptions, ClearingWorksBehindAPoisonedLock) {
    {
        // The inner scope releases the lock before the table is poisoned and cleared. The entry
        // added here gives the clearing something to remove.
        auto table = PENDING_REDEMPTIONS.lock();
        ASSERT_TRUE(table->ticket_for("ABCD12", "token").has_value());
    }
    PENDING_REDEMPTIONS.poison_for_test();
    clear_pending_redemptions();
    // The mark comes off before the table is read, so the size below is taken from an ordinary,
    // unpoisoned table.
    PENDING_REDEMPTIONS.clear_poison_for_test();
    EXPECT_EQ(PENDING_REDEMPTIONS.copy().size(), 0u);
}

}  // namespace
}  // namespace qf
