// Which loop takes what waits on the shared listener, from how many each
// has accepted and which wait for events, and the ask that passes it on.
#include "event/accept_shares.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using event::AcceptShares;

// The rows pin the lead at 8: with 8 against 0, or 500 against 492, the asking loop keeps the
// listener, and 9 against 0 passes it on. It passes only to a loop that waits; among those the
// fewest accepted wins, then the lowest number.
TEST(AcceptShares, TheWaitingLoopFarthestBehindTakesOnceALoopLeadsItByMoreThanTheLead) {
    struct Row {
        std::string name;
        std::vector<int> accepted;  // by loop
        std::vector<bool> waits;    // by loop
        // The loop that asks; it can be the taker even where its own entry in waits is false.
        std::size_t loop;
        std::size_t taker;
    };
    const Row rows[] = {
        {"none accepted yet", {0, 0}, {true, true}, 0, 0},
        {"a lead of the lead is kept", {8, 0}, {false, true}, 0, 0},
        {"a lead beyond it passes on", {9, 0}, {false, true}, 0, 1},
        {"the loop behind takes its own", {9, 0}, {true, false}, 1, 1},
        {"not to a loop inside a turn", {9, 0}, {false, false}, 0, 0},
        {"even after many", {500, 492}, {false, true}, 0, 0},
        {"to the one with fewest of three", {20, 5, 2}, {false, true, true}, 0, 2},
        {"to the one with fewest of those that wait", {20, 5, 2}, {false, true, false}, 0, 1},
        {"the lowest-numbered of those with fewest", {20, 2, 2}, {false, true, true}, 0, 1},
        {"a loop in the middle within the lead keeps it", {20, 6, 4}, {true, false, true}, 1, 1},
        {"a lone loop takes all", {40}, {false}, 0, 0},
    };
    for (const Row& row : rows) {
        // Built anew for each row, so that no counts carry over.
        AcceptShares shares(row.accepted.size());
        for (std::size_t loop = 0; loop < row.accepted.size(); ++loop)
            for (int i = 0; i < row.accepted[loop]; ++i) shares.accepted(loop);
        EXPECT_EQ(shares.takerFor(row.loop, [&row](std::size_t i) { return bool(row.waits[i]); }), row.taker)
            << row.name;
    }
}

TEST(AcceptShares, AnAskIsTakenOnceAndByItsLoopOnly) {
    AcceptShares shares(2);
    EXPECT_FALSE(shares.takeAsk(1));
    shares.ask(1);
    // A second ask before the first is taken adds nothing: one takeAsk clears both.
    shares.ask(1);
    // Loop 0 finds no ask, and its look must leave loop 1's in place.
    EXPECT_FALSE(shares.takeAsk(0));
    EXPECT_TRUE(shares.takeAsk(1));
    EXPECT_FALSE(shares.takeAsk(1));
}

}  // namespace
