// The gate every loop's acceptor shares: the descriptor reserve is never
// overrun by loops accepting at once, a pause after a failure is one pause
// for all of them, and one loop accepts at a time from a listener they
// share.
#include "event/acceptor.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "waiting_clients.hpp"

namespace {

using event::AcceptGate;
using namespace std::chrono_literals;
using testing_support::WaitingClients;

TEST(AcceptGate, LoopsReservingAtOnceTakeNoMoreThanFits) {
    AcceptGate gate(8, 4);
    ASSERT_GT(gate.capacity(), 0u);
    std::atomic<std::size_t> taken = 0;
    std::vector<std::thread> loops;
    // Two threads as loop 0 as well: a loop's stock is safe to share.
    for (const std::size_t loop : {0, 0, 1, 2, 3})
        loops.emplace_back([&gate, &taken, loop] {
            for (std::size_t n = 0; n < gate.capacity(); ++n)
                if (gate.reserve(loop)) ++taken;
        });
    for (auto& loop : loops) loop.join();
    EXPECT_EQ(taken, gate.capacity());
    EXPECT_EQ(gate.inUse(), gate.capacity());
    for (std::size_t loop = 0; loop < 4; ++loop) EXPECT_FALSE(gate.reserve(loop)) << loop;
    gate.closed(3);
    EXPECT_TRUE(gate.reserve(0));
}

// A loop keeps places spare once its connections close; at the limit they
// go to whichever loop asks, and none is counted as a connection.
TEST(AcceptGate, SparePlacesGoToAnyLoopAtTheLimit) {
    AcceptGate gate(AcceptGate::Places{100}, 2);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(gate.reserve(0));
    EXPECT_EQ(gate.inUse(), 40u);
    for (int i = 0; i < 40; ++i) gate.closed(0);
    EXPECT_EQ(gate.inUse(), 0u);
    std::size_t taken = 0;
    while (taken <= 100 && gate.reserve(1)) ++taken;
    EXPECT_EQ(taken, 100u);
    EXPECT_EQ(gate.inUse(), 100u);
    EXPECT_FALSE(gate.reserve(0));
    gate.closed(1);
    EXPECT_EQ(gate.inUse(), 99u);
    EXPECT_TRUE(gate.reserve(0));
    EXPECT_FALSE(gate.reserve(1));
}

TEST(AcceptGate, AFailureDuringAPauseIsTheSameFailure) {
    AcceptGate gate(8, 2);
    const auto t = AcceptGate::Clock::now();
    EXPECT_LE(gate.pausedUntil(), t);
    struct Step {
        std::chrono::milliseconds at;
        bool began;
        std::chrono::milliseconds until;  // from t
    };
    const Step steps[] = {
        {0ms, true, 5ms},     // the first failure in a row
        {2ms, false, 5ms},    // another loop's, during that pause
        {5ms, true, 15ms},    // after it: twice as long
        {14ms, false, 15ms},
        {15ms, true, 35ms},
    };
    for (const Step& step : steps) {
        const AcceptGate::Pause pause = gate.failed(EMFILE, t + step.at);
        EXPECT_EQ(pause.began, step.began) << step.at.count();
        EXPECT_EQ(pause.until, t + step.until) << step.at.count();
        EXPECT_EQ(gate.pausedUntil(), t + step.until) << step.at.count();
    }
    // A success ends the row: the next failure pauses 5ms again.
    gate.succeeded();
    EXPECT_EQ(gate.failed(EMFILE, t + 40ms).until, t + 45ms);
}

TEST(Acceptor, OneLoopAcceptsAtATime) {
    WaitingClients queue(3);
    ASSERT_FALSE(HasFailure()) << "three clients waiting";
    AcceptGate gate(8, 2);
    event::Acceptor first(queue.listener, gate, SOCK_CLOEXEC);
    event::Acceptor second(queue.listener, gate, SOCK_CLOEXEC);
    std::vector<int> firsts, seconds;
    const auto keepIn = [](std::vector<int>& kept) { return [&kept](int fd) { kept.push_back(fd); }; };
    // While the first accepts, the second takes nothing and is told to look
    // again, neither drained nor paused.
    first.acceptAll(
        [&](int fd) {
            firsts.push_back(fd);
            second.acceptAll(keepIn(seconds));
            EXPECT_TRUE(seconds.empty());
            EXPECT_FALSE(second.drained());
            EXPECT_FALSE(second.paused());
        },
        1);
    EXPECT_EQ(firsts.size(), 1u);
    EXPECT_FALSE(first.drained());
    // Once it is done, the second takes the rest, and either drains.
    second.acceptAll(keepIn(seconds));
    EXPECT_EQ(seconds.size(), 2u);
    EXPECT_TRUE(second.drained());
    first.acceptAll(keepIn(firsts));
    EXPECT_EQ(firsts.size(), 1u);
    EXPECT_TRUE(first.drained());
    EXPECT_EQ(gate.inUse(), 3u);
    for (const int fd : firsts) ::close(fd);
    for (const int fd : seconds) ::close(fd);
}

// A loop with a listener of its own takes no turn: it accepts while
// another loop holds the turn on the listener they would share.
TEST(Acceptor, AnOwnListenerTakesNoTurn) {
    WaitingClients queue(2);
    ASSERT_FALSE(HasFailure()) << "two clients waiting";
    AcceptGate gate(8, 2);
    ASSERT_TRUE(gate.beginAccepting());
    event::Acceptor own(queue.listener, gate, SOCK_CLOEXEC, nullptr, 1, event::ListenerUse::kOwn);
    std::vector<int> taken;
    own.acceptAll([&taken](int fd) { taken.push_back(fd); });
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_TRUE(own.drained());
    // Nor does it let go of a turn it never took.
    EXPECT_FALSE(gate.beginAccepting());
    gate.endAccepting();
    for (const int fd : taken) ::close(fd);
}

// A call met by another loop's pause takes nothing and has not looked: it
// says paused, and not drained, whatever an earlier call found, so that the
// loop looks again after the pause rather than waiting to be told.
TEST(Acceptor, APauseLeavesTheListenerToBeLookedAtAgain) {
    WaitingClients queue(1);
    ASSERT_FALSE(HasFailure()) << "a client waiting";
    AcceptGate gate(8, 2);
    event::Acceptor acceptor(queue.listener, gate, SOCK_CLOEXEC);
    std::vector<int> taken;
    acceptor.acceptAll([&taken](int fd) { taken.push_back(fd); });
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(acceptor.drained());
    gate.failed(EMFILE, AcceptGate::Clock::now());
    acceptor.acceptAll([&taken](int fd) { taken.push_back(fd); });
    EXPECT_TRUE(acceptor.paused());
    EXPECT_FALSE(acceptor.drained());
    for (const int fd : taken) ::close(fd);
}

}  // namespace
