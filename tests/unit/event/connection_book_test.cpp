// Which connections a loop closes when it needs room or memory, in which
// order, and what its books say it holds.
#include "event/connection_book.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>

namespace {

using event::ConnectionBook;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Conn {
    std::string name;
    std::size_t held = 0;
    bool output = false;
    Clock::time_point since = Clock::time_point::max();  // its request began
    Conn* quietPrev = nullptr;
    Conn* quietNext = nullptr;
    std::uint32_t quietIn : 2 = 0;
    std::uint32_t heldCode : 8 = 0;
    std::uint32_t quietSince : 14 = 0;
};

// Connections made in the order given, each at its own moment; "i" idle,
// "b" with a request begun, "o" with output waiting, then the bytes held.
class Books : public ::testing::Test {
protected:
    Conn& add(std::string name, std::size_t held, bool output, Clock::duration at) {
        Conn& c = conns_.emplace_back();
        c.name = std::move(name);
        c.held = held;
        c.output = output;
        book_.tick(start_ + at);
        book_.update(&c, held, true);
        return c;
    }
    // A dripper: its request began at `began` and it still sends, last at `at`.
    Conn& drip(std::string name, Clock::duration began, Clock::duration at) {
        Conn& c = add(std::move(name), 100, false, at);
        c.since = start_ + began;
        return c;
    }
    std::string closedForRoom(std::size_t n, Clock::duration now) {
        book_.tick(start_ + now);
        std::string closed;
        const Clock::time_point at = start_ + now;
        book_.makeRoom(
            n, 500ms, [&](const Conn* c) { return !c->output && c->since <= at - 2s; },
            [](const Conn* c) { return c->since; }, [](const Conn* c) { return !c->output; },
            [&](Conn* c) {
                closed += (closed.empty() ? "" : " ") + c->name;
                book_.forget(c);
            });
        return closed;
    }

    const Clock::time_point start_ = Clock::now();
    ConnectionBook<Conn> book_{10000};  // bytes
    std::deque<Conn> conns_;
};

TEST_F(Books, RoomFromIdleFirstThenQuietRequests) {
    add("req-old", 2000, false, 0ms);
    add("idle-old", 0, false, 100ms);
    add("out", 3000, true, 200ms);
    add("req-new", 500, false, 900ms);
    add("idle-new", 0, false, 1000ms);
    // At 1.2 s: req-new has been quiet 0.3 s only, out has output waiting.
    EXPECT_EQ(closedForRoom(3, 1200ms), "idle-old idle-new req-old");
    EXPECT_EQ(closedForRoom(3, 1200ms), "");
    EXPECT_EQ(closedForRoom(3, 1500ms), "req-new");
}

// Connections that have been sending one request for far longer than a
// request takes go before any other, the longest first, even though they
// have just sent a byte; none that began recently does.
TEST_F(Books, RoomFromDrippersFirstOldestBegunFirst) {
    add("idle", 0, false, 0ms);
    drip("drip-younger", 1000ms, 3900ms);
    add("req-quiet", 500, false, 100ms);
    drip("drip-oldest", 0ms, 3950ms);
    drip("drip-new", 3000ms, 3990ms);
    EXPECT_EQ(closedForRoom(1, 4000ms), "drip-oldest");
    EXPECT_EQ(closedForRoom(3, 4000ms), "drip-younger idle req-quiet");
    EXPECT_EQ(closedForRoom(3, 4000ms), "");
    EXPECT_EQ(closedForRoom(3, 5000ms), "drip-new");
}

TEST_F(Books, ProgressMovesAConnectionBehindTheQuiet) {
    Conn& a = add("a", 0, false, 0ms);
    add("b", 0, false, 100ms);
    book_.tick(start_ + 200ms);
    book_.update(&a, 0, true);
    EXPECT_EQ(closedForRoom(1, 300ms), "b");
}

TEST_F(Books, HeldBytesCountedAndForgotten) {
    Conn& a = add("a", 100000, false, 0ms);
    Conn& b = add("b", 64, false, 0ms);
    // Rounded up by at most an eighth, never down.
    EXPECT_GE(book_.heldBytes(), 100064u);
    EXPECT_LE(book_.heldBytes(), 100064u + 100064u / 8);
    book_.update(&a, 10, false);
    book_.forget(&b);
    EXPECT_EQ(book_.heldBytes(), 64u);
    book_.forget(&a);
    EXPECT_EQ(book_.heldBytes(), 0u);
}

TEST_F(Books, OverBudgetTheLargestQuietestGoFirst) {
    add("small-old", 1000, false, 0ms);
    add("large-old", 8000, false, 100ms);
    add("large-new", 8000, false, 200ms);
    std::string shed;
    book_.keepWithinBudget([](const Conn* c) { return c->held; }, [&](Conn* c) {
        shed += (shed.empty() ? "" : " ") + c->name;
        book_.forget(c);
    });
    EXPECT_EQ(shed, "large-old");
    EXPECT_FALSE(book_.overBudget());
}

// Loops share one budget: what one holds counts against all, and over it
// a loop that holds little sheds nothing while the one that holds much
// sheds its own.
TEST(SharedBudget, TheLoopHoldingMuchSheds) {
    event::ClientMemory memory(1 << 20);
    memory.setLoops(2);  // a floor of 256 KiB each
    ConnectionBook<Conn> much(memory), little(memory);
    Conn big{"big"}, small{"small"};
    little.update(&small, 200 << 10, true);
    EXPECT_FALSE(little.overBudget());
    much.update(&big, 1500 << 10, true);
    EXPECT_GE(memory.heldBytes(), 1700u << 10) << "each book's tally reaches the shared one";
    EXPECT_TRUE(much.overBudget());
    EXPECT_FALSE(little.overBudget()) << "under its floor";
    much.forget(&big);
    EXPECT_FALSE(much.overBudget());
    little.forget(&small);
    EXPECT_EQ(memory.heldBytes(), 0u);
}

// Memory goes back to the system once much has been given up, whatever is
// still held: also for connections that finish one at a time after the last
// trim, and while others hold theirs.
TEST_F(Books, FreedMemoryTrimmedAfterEveryLargeRelease) {
    const Clock::time_point at = start_;
    auto holdAndRelease = [&](std::size_t bytes) {
        Conn& c = add("c", bytes, true, 0ms);
        book_.forget(&c);
    };
    EXPECT_FALSE(book_.trimDue(at));
    holdAndRelease(6 << 20);
    EXPECT_FALSE(book_.trimDue(at));  // not at once: more may follow
    EXPECT_TRUE(book_.trimDue(at + 200ms));
    EXPECT_FALSE(book_.trimDue(at + 400ms));
    // One connection alone, after the trim, is trimmed for too.
    holdAndRelease(6 << 20);
    EXPECT_FALSE(book_.trimDue(at + 400ms));
    EXPECT_TRUE(book_.trimDue(at + 600ms));
    // Small releases wait until they add up.
    holdAndRelease(64 << 10);
    EXPECT_FALSE(book_.trimDue(at + 600ms));
    EXPECT_FALSE(book_.trimDue(at + 1000ms));
    // Others holding theirs wait for no one.
    add("held", 4 << 20, true, 0ms);
    holdAndRelease(4 << 20);
    EXPECT_FALSE(book_.trimDue(at + 1000ms));
    EXPECT_TRUE(book_.trimDue(at + 1200ms));
}

}  // namespace
