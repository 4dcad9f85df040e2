// A loop's way through a stop, on a real listening socket: who closes the
// listener and when, when draining begins, when the loop may end, and that
// answers end their connections from its start.
#include "event/stop_progress.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "waiting_clients.hpp"

namespace {

using event::AcceptGate;
using event::Acceptor;
using event::LoopPlan;
using event::StopProgress;
using testing_support::WaitingClients;
using namespace std::chrono_literals;

// What a loop does for the stop, counted.
struct Loop {
    explicit Loop(AcceptGate& g) : gate(g) {}
    void letGoOfListener() {
        ++letGo;
        listenerMayCloseAtLetGo = gate.acceptorsDone();
    }
    void wakeOtherLoops() { ++woken; }
    void adopt(int fd) { adopted.push_back(fd); }
    void drainIdle() { ++drains; }
    AcceptGate& gate;
    int letGo = 0;
    bool listenerMayCloseAtLetGo = false;
    int woken = 0;
    int drains = 0;
    std::vector<int> adopted;
};

struct Case {
    std::string name;
    std::size_t index;
    bool handedOver;
    bool othersDone;  // every other loop has stopped accepting by the next turn
    std::chrono::milliseconds next;  // the next turn, after the stop began
    bool drains;          // at the next turn
    bool closesListener;  // at the next turn, taking the waiting client first
    bool overWhenIdle;    // at the next turn, with no connection left
};

const Case kCases[] = {
    {"loop 0, another still accepting", 0, false, false, 10ms, false, false, false},
    {"loop 0, another accepting past the drain wait", 0, false, false, event::kDrainWait, true, false, false},
    {"loop 0, no loop accepting", 0, false, true, 1ms, true, true, true},
    {"loop 0, listener kept for the next process", 0, true, true, 1ms, true, false, true},
    {"another loop, no loop accepting", 1, false, true, 1ms, true, false, true},
    {"another loop, one still accepting", 1, false, false, 10ms, false, false, true},
};

TEST(StopProgress, Cases) {
    for (const Case& c : kCases) {
        WaitingClients queue(1);
        AcceptGate gate(8, 2);
        LoopPlan plan;
        plan.listenFds = {queue.listener};
        plan.listenerHandedOver = c.handedOver;
        plan.gate = &gate;
        std::atomic<bool> answersClose{false};
        plan.answersClose = &answersClose;
        Acceptor acceptor(queue.listener, gate, SOCK_CLOEXEC);
        StopProgress stop;
        Loop loop(gate);
        const auto turn = [&](bool asked, StopProgress::Clock::time_point at) {
            stop.advance(asked, plan, c.index, acceptor, at, loop);
        };
        const auto t = StopProgress::Clock::now();

        turn(false, t);
        EXPECT_FALSE(stop.stopping()) << c.name;
        EXPECT_FALSE(answersClose) << c.name;
        EXPECT_FALSE(stop.over(0, t + 1h)) << c.name;
        EXPECT_EQ(stop.lookAgainBy(t), StopProgress::Clock::time_point::max()) << c.name;

        turn(true, t);
        EXPECT_TRUE(stop.stopping()) << c.name;
        EXPECT_TRUE(answersClose) << c.name;
        EXPECT_EQ(loop.letGo, 1) << c.name;
        EXPECT_EQ(loop.woken, 1) << c.name;
        EXPECT_EQ(stop.lookAgainBy(t), t + event::kStopTick) << c.name;
        EXPECT_EQ(stop.lookAgainBy(t + event::kStopGrace), t + event::kStopGrace) << c.name;
        EXPECT_TRUE(loop.adopted.empty()) << c.name;
        EXPECT_TRUE(queue.listenerOpen()) << c.name;

        if (c.othersDone) gate.acceptorDone();
        loop.drains = 0;
        turn(true, t + c.next);
        EXPECT_EQ(loop.letGo + loop.woken, 2) << c.name;
        EXPECT_EQ(loop.drains > 0, c.drains) << c.name;
        EXPECT_EQ(!queue.listenerOpen(), c.closesListener) << c.name;
        EXPECT_EQ(loop.adopted.size(), c.closesListener ? 1u : 0u) << c.name;
        EXPECT_EQ(stop.over(0, t + c.next), c.overWhenIdle) << c.name;
        EXPECT_FALSE(stop.over(1, t + c.next)) << c.name;
        EXPECT_TRUE(stop.over(1, t + event::kStopGrace)) << c.name;
        for (int fd : loop.adopted) ::close(fd);
    }
}

// The last loop to stop accepting lets go of the listener while the
// listener cannot be closed yet: a loop still using it might otherwise
// meet a closed descriptor, or another socket given the same number.
TEST(StopProgress, TheListenerIsLetGoOfBeforeItMayClose) {
    WaitingClients queue(1);
    AcceptGate gate(8, 1);
    LoopPlan plan;
    plan.listenFds = {queue.listener};
    plan.gate = &gate;
    Acceptor acceptor(queue.listener, gate, SOCK_CLOEXEC);
    StopProgress stop;
    Loop loop(gate);
    stop.advance(true, plan, 0, acceptor, StopProgress::Clock::now(), loop);
    EXPECT_EQ(loop.letGo, 1);
    EXPECT_FALSE(loop.listenerMayCloseAtLetGo);
    EXPECT_FALSE(queue.listenerOpen());
    for (int fd : loop.adopted) ::close(fd);
}

// With a listener for each loop, each loop takes what waits on its own and
// closes it once no loop accepts, and the port's lock goes with the last
// of them, whichever loop that is.
TEST(StopProgress, EachLoopClosesItsOwnListenerAndTheLastTheLock) {
    WaitingClients first(1), second(1);
    AcceptGate gate(8, 2);
    int lock[2];
    ASSERT_EQ(::pipe(lock), 0);
    ::close(lock[1]);
    std::atomic<std::size_t> open{2};
    LoopPlan plan;
    plan.listenFds = {first.listener, second.listener};
    plan.portLock = lock[0];
    plan.listenersOpen = &open;
    plan.gate = &gate;
    Acceptor own0(first.listener, gate, SOCK_CLOEXEC, nullptr, 0, event::ListenerUse::kOwn);
    Acceptor own1(second.listener, gate, SOCK_CLOEXEC, nullptr, 1, event::ListenerUse::kOwn);
    StopProgress stop0, stop1;
    Loop loop0(gate), loop1(gate);
    const auto t = StopProgress::Clock::now();
    const auto lockOpen = [&] { return ::fcntl(lock[0], F_GETFD) != -1; };

    // Loop 1 stops first; loop 0 still accepts, so nothing closes yet.
    stop1.advance(true, plan, 1, own1, t, loop1);
    EXPECT_TRUE(second.listenerOpen());
    // Loop 0 stops: it is free, but loop 1 is the first to look again.
    stop0.advance(true, plan, 0, own0, t, loop0);
    EXPECT_FALSE(first.listenerOpen());
    EXPECT_EQ(loop0.adopted.size(), 1u);
    EXPECT_TRUE(lockOpen());
    EXPECT_TRUE(stop0.over(0, t));
    stop1.advance(true, plan, 1, own1, t + 1ms, loop1);
    EXPECT_FALSE(second.listenerOpen());
    EXPECT_EQ(loop1.adopted.size(), 1u);
    EXPECT_FALSE(lockOpen());
    EXPECT_TRUE(stop1.over(0, t + 1ms));
    for (int fd : loop0.adopted) ::close(fd);
    for (int fd : loop1.adopted) ::close(fd);
}

}  // namespace
