#include "event/loop_epoll.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/system_error.hpp"
#include "event/answer_reserve.hpp"
#include "event/connection_engine.hpp"
#include "event/epoll_io.hpp"
#include "event/memory_budget.hpp"
#include "event/stop.hpp"
#include "event/loop_turn.hpp"
#include "event/stop_progress.hpp"

namespace event {
namespace {

using epoll::EpollIo;

using Clock = std::chrono::steady_clock;

// The most events a turn takes. A turn reads all its connections before it
// answers any (epoll_io.hpp), so the first read's answer waits for the
// last read: with 256, a loop of 250 kept-alive connections had nearly all
// of them in each turn, and a p99 of 1.3-1.5x a server that answers each
// as it reads it (1,000 connections on 4 CPUs). 128 gives that server's
// p99; 64 made turns so short that requests/s fell where a loop holds 500.
constexpr int kEventsPerWait = 128;

// Event data for the descriptors that are not connections.
char listenerMark;
char wakeupMark;
char stopMark;

// The eventfd of each loop that wakes it for room asked for: the only state
// another thread touches.
struct LoopWakeups {
    explicit LoopWakeups(std::size_t loops) : eventFds(loops, -1) {}
    std::vector<int> eventFds;
};

void wake(int wakeup) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeup, &one, sizeof one);
}

// One loop's turns: wait for events, let the connections move their bytes,
// accept, then what the turn's end asks for (room, the memory budget, the
// stop). What a connection does is ConnectionEngine's, how its bytes move
// EpollIo's.
class EpollLoop {
public:
    EpollLoop(const LoopPlan& plan, LoopWakeups& wakeups, std::size_t index)
        : plan_(plan), wakeups_(wakeups), index_(index),
          acceptor_(acceptorFor(plan, index, SOCK_NONBLOCK | SOCK_CLOEXEC)),
          connections_(io_, *plan.gate, *plan.memory, plan.answersClose, index), watch_(watchOf(plan, index)) {
        connections_.wakeOthersBy([](void* self) { static_cast<EpollLoop*>(self)->wakeOtherLoops(); }, this);
        connections_.routeWith(plan.router);
    }

    base::Result<base::Ok> setUp() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) return base::Error{"epoll_create1: " + base::systemErrorText(errno), errno};
        io_.watchIn(epoll_);
        int& wakeup = wakeups_.eventFds[index_];
        wakeup = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeup < 0) return base::Error{"eventfd: " + base::systemErrorText(errno), errno};
        if (!epoll::watch(epoll_, wakeup, &wakeupMark))
            return base::Error{"epoll_ctl: " + base::systemErrorText(errno), errno};
        if (plan_.stopFd >= 0 && !epoll::watch(epoll_, plan_.stopFd, &stopMark))
            return base::Error{"epoll_ctl: " + base::systemErrorText(errno), errno};
        // Every loop accepts. Exclusive: on a listener they share, a
        // connection that comes wakes one loop that waits, not all of them.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
        event.data.ptr = &listenerMark;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listenerOf(plan_, index_), &event) != 0)
            return base::Error{"epoll_ctl: " + base::systemErrorText(errno), errno};
        return base::Ok{};
    }

    base::Result<base::Ok> run() {
        epoll_event events[kEventsPerWait];
        for (;;) {
            const int timeout = timeoutMs();
            if (watch_ != nullptr && timeout != 0) watch_->waiting();
            const int n = ::epoll_wait(epoll_, events, kEventsPerWait, timeout);
            const Clock::time_point now = Clock::now();
            if (watch_ != nullptr) watch_->turnBegins(now);
            connections_.tick(now);
            for (int i = 0; i < n; ++i) {
                // A connection's state is in no cache after a wait: fetched
                // ahead, it is there by the time its events are noted.
                if (const int ahead = i + int(epoll::kPrefetchAhead); ahead < n)
                    __builtin_prefetch(events[ahead].data.ptr, 1);
                void* mark = events[i].data.ptr;
                if (mark == &listenerMark) {
                    listenerReady_ = true;
                } else if (mark == &wakeupMark) {
                    std::uint64_t count;
                    [[maybe_unused]] const ssize_t r = ::read(wakeups_.eventFds[index_], &count, sizeof count);
                } else if (mark == &stopMark) {
                    // Read at the turn's end.
                } else {
                    io_.onEvents(static_cast<Connection*>(mark), events[i].events);
                }
            }
            io_.serveTurn(connections_);
            // Another loop left what waits on the listener to this one.
            const bool asked = askedToAccept(plan_, index_);
            if (asked) listenerReady_ = true;
            if (listenerReady_ && !stop_.stopping() && !stopAsked(plan_)) {
                if (const std::size_t taker = takerOfListener(plan_, index_, asked); taker != index_) {
                    // The next edge, or an ask, brings it back.
                    listenerReady_ = false;
                    plan_.shares->ask(taker);
                    wake(wakeups_.eventFds[taker]);
                } else {
                    acceptor_.acceptAll([this](int fd) { connections_.adopt(fd); }, acceptsPerTurn(plan_));
                    if (acceptor_.drained()) listenerReady_ = false;
                    if (acceptor_.failure()) return *acceptor_.failure();
                    if (acceptor_.takeRoomWanted()) askForRoom();
                }
            }
            if (endTurn(*this, connections_, plan_, index_, acceptor_, stop_)) return base::Ok{};
        }
    }

private:
    int timeoutMs() const {
        if (io_.moreToRead()) return 0;
        const Clock::time_point now = Clock::now();
        const Clock::time_point deadline = lookAgainBy(connections_, acceptor_, listenerReady_, stop_, now);
        if (deadline == Clock::time_point::max()) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        return int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

    void askForRoom() {
        askEveryLoopForRoom(plan_, index_, [this](std::uint32_t share) { connections_.makeRoom(share); },
                            [this](std::size_t to) {
                                wake(wakeups_.eventFds[to]);
                                return true;
                            });
    }

    // For the stop (stop_progress.hpp).
    friend class event::StopProgress;
    void letGoOfListener() { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listenerOf(plan_, index_), nullptr); }
    void wakeOtherLoops() {
        for (std::size_t to = 0; to < wakeups_.eventFds.size(); ++to)
            if (to != index_) wake(wakeups_.eventFds[to]);
    }
    void adopt(int fd) { connections_.adopt(fd); }
    void drainIdle() { connections_.drainIdle(); }

    const LoopPlan& plan_;
    LoopWakeups& wakeups_;
    const std::size_t index_;
    int epoll_ = -1;
    Acceptor acceptor_;
    EpollIo io_;
    ConnectionEngine<EpollIo> connections_;
    LoopWatch* const watch_;
    bool listenerReady_ = true;  // accept until the listener is drained
    StopProgress stop_;
};

}  // namespace

base::Result<base::Ok> runEpollLoops(const LoopPlan& plan) {
    // Lives as long as the process: the other loops keep using it.
    auto& wakeups = *new LoopWakeups(plan.cpus.size());
    std::vector<EpollLoop*> loops;
    for (std::size_t i = 0; i < plan.cpus.size(); ++i) {
        loops.push_back(new EpollLoop(plan, wakeups, i));
        // Set up here, before any loop runs: each asks the others for room
        // through their wakeups.
        base::Result<base::Ok> set = loops.back()->setUp();
        if (!set) return set;
    }
    return runPinned(plan.cpus, [loops](std::size_t index) { return loops[index]->run(); });
}

}  // namespace event
