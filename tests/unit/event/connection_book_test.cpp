// Which connections a loop closes when it needs room or memory, in which
// order, and what its books say it holds.
#include "event/connection_book.hpp"
#include "event/lifecycle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace {

using event::ConnectionBook;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the order for room reads of a connection's input.
struct Input {
    Clock::time_point kept = Clock::time_point::max();
    std::uint32_t answers = 0;
    Clock::time_point keptSince() const { return kept; }
    std::uint32_t answersWhileKept() const { return answers; }
};

struct Conn {
    std::string name;
    std::size_t held = 0;
    std::unique_ptr<event::Output> out;
    Input input;
    Conn* quietPrev = nullptr;
    Conn* quietNext = nullptr;
    std::uint32_t quietIn : 2 = 0;
    std::uint32_t heldCode : 8 = 0;
    std::uint32_t quietSince : 14 = 0;
};

// Connections made in the order given, each at its own moment (when it
// last made progress), with the bytes it holds; 0 is idle.
class Books : public ::testing::Test {
protected:
    Conn& add(std::string name, std::size_t held, Clock::duration at) {
        Conn& c = conns_.emplace_back();
        c.name = std::move(name);
        c.held = held;
        book_.tick(start_ + at);
        book_.update(&c, held, true);
        return c;
    }
    // Input kept since `kept`, `answers` requests finished meanwhile.
    Conn& sending(std::string name, Clock::duration kept, std::uint32_t answers, Clock::duration at) {
        Conn& c = add(std::move(name), 100, at);
        c.input = {start_ + kept, answers};
        return c;
    }
    // Output handed to the socket at `since`.
    Conn& writing(std::string name, Clock::duration since, Clock::duration at) {
        Conn& c = add(std::move(name), 1000, at);
        c.out = std::make_unique<event::Output>();
        c.out->since = start_ + since;
        return c;
    }
    std::string closedForRoom(std::size_t n, Clock::duration now) {
        book_.tick(start_ + now);
        std::string closed;
        event::makeRoomIn(book_, n, start_ + now, [&](Conn* c) {
            closed += (closed.empty() ? "" : " ") + c->name;
            book_.forget(c);
        });
        return closed;
    }

    const Clock::time_point start_ = Clock::now();
    ConnectionBook<Conn> book_{10000};  // bytes
    std::deque<Conn> conns_;
};

// Every kind of holder, in the order room is made: output left waiting
// (longest first), input sent slowest for what it finished (a dripper,
// then requests sent slowly one behind the other), idle, then quiet with a
// request begun; a client reading its answer, a busy one and one that
// just began a request stay.
TEST_F(Books, RoomFromEveryKindOfHolderInOrder) {
    add("idle", 0, 1000ms);
    writing("reader", 9800ms, 9900ms);
    sending("quiet-request", 5000ms, 0, 5000ms).input = {};
    writing("nonreader-old", 2000ms, 9990ms);  // reads a byte now and then
    sending("serial", 1000ms, 5, 9900ms);      // 1.5 s a request
    sending("busy", 0ms, 5000, 9990ms);        // 2 ms a request
    sending("dripper", 5000ms, 0, 9990ms);
    writing("nonreader-new", 8000ms, 8000ms);
    sending("just-begun", 9500ms, 0, 9990ms);
    EXPECT_EQ(closedForRoom(3, 10000ms), "nonreader-old nonreader-new dripper");
    EXPECT_EQ(closedForRoom(10, 10000ms), "serial idle quiet-request");
    EXPECT_EQ(closedForRoom(10, 10000ms), "");
    EXPECT_EQ(closedForRoom(10, 11000ms), "reader just-begun busy");
}

TEST_F(Books, RoomFromIdleQuietestFirst) {
    add("idle-old", 0, 100ms);
    add("req", 500, 900ms);
    add("idle-new", 0, 1000ms);
    EXPECT_EQ(closedForRoom(1, 1200ms), "idle-old");
    EXPECT_EQ(closedForRoom(3, 1200ms), "idle-new");
    EXPECT_EQ(closedForRoom(3, 1500ms), "req");
}

TEST_F(Books, ProgressMovesAConnectionBehindTheQuiet) {
    Conn& a = add("a", 0, 0ms);
    add("b", 0, 100ms);
    book_.tick(start_ + 200ms);
    book_.update(&a, 0, true);
    EXPECT_EQ(closedForRoom(1, 300ms), "b");
}

TEST_F(Books, HeldBytesCountedAndForgotten) {
    Conn& a = add("a", 100000, 0ms);
    Conn& b = add("b", 64, 0ms);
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
    add("small-old", 1000, 0ms);
    add("large-old", 8000, 100ms);
    add("large-new", 8000, 200ms);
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
    Conn big, small;
    big.name = "big";
    small.name = "small";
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
        Conn& c = add("c", bytes, 0ms);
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
    add("held", 4 << 20, 0ms);
    holdAndRelease(4 << 20);
    EXPECT_FALSE(book_.trimDue(at + 1000ms));
    EXPECT_TRUE(book_.trimDue(at + 1200ms));
}

}  // namespace
