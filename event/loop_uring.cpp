#include "event/loop_uring.hpp"

#include <liburing.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/system_error.hpp"
#include "event/answer_reserve.hpp"
#include "event/memory_budget.hpp"
#include "event/ring.hpp"
#include "event/stop.hpp"
#include "event/loop_turn.hpp"
#include "event/stop_progress.hpp"
#include "event/connection_engine.hpp"
#include "event/uring_io.hpp"

namespace event {
namespace {

using uring::connectionOf;
using uring::Op;
using uring::UringIo;

using Clock = std::chrono::steady_clock;

// How many completions ahead of the one at hand the turn fetches a send's
// output or a receive's input into the cache; their connections are
// fetched twice as far ahead, so that they are in by then.
constexpr unsigned kPrefetchAhead = 4;

// How the loops reach each other, to ask for room: through ring i's
// descriptor, once that ring is set up.
struct LoopWakeups {
    explicit LoopWakeups(std::size_t loops) : ringFds(loops) {
        for (auto& fd : ringFds) fd.store(-1);
    }
    std::vector<std::atomic<int>> ringFds;
};

// One loop's turns: wait for completions, hand each to its connection,
// then what the turn's end asks for (room, the memory budget, the stop).
// Accepting and the wake-ups between loops are here; what a connection
// does is ConnectionEngine's, how its bytes move UringIo's.
class UringLoop {
public:
    UringLoop(const LoopPlan& plan, LoopWakeups& wakeups, std::size_t index)
        : plan_(plan), wakeups_(wakeups), index_(index),
          acceptor_(acceptorFor(plan, index, SOCK_CLOEXEC)),
          io_(ring_), connections_(io_, *plan.gate, *plan.memory, plan.answersClose, index), watch_(watchOf(plan, index)) {
        connections_.routeWith(plan.router);
        connections_.wakeOthersBy(
            [](void* self) {
                auto* loop = static_cast<UringLoop*>(self);
                loop->wakeOtherLoops();
                // Now: the loop is inside a request until they have made room.
                io_uring_submit(&loop->ring_.ring);
            },
            this);
    }

    base::Result<base::Ok> run() {
        base::Result<base::Ok> set = ring_.setUp();
        if (!set) {
            ring_.tearDown();
            return set;
        }
        base::Result<base::Ok> watched = watchListener();
        if (!watched) return watched;
        if (plan_.stopFd >= 0) {
            io_uring_sqe* sqe = ring_.next();
            io_uring_prep_poll_add(sqe, plan_.stopFd, POLLIN);
            io_uring_sqe_set_data64(sqe, uring::kWake);
        }
        wakeups_.ringFds[index_].store(ring_.ring.ring_fd);
        for (;;) {
            if (!stop_.stopping() && !stopAsked(plan_)) {
                accept();
                if (acceptor_.failure()) return *acceptor_.failure();
            }
            wait();
            const Clock::time_point now = Clock::now();
            if (watch_ != nullptr) watch_->turnBegins(now);
            connections_.tick(now);
            // The turn's batch is what the ring holds now. Completions that a
            // submission or system call made during the turn posts wait for
            // the next: what they bring came after the handler's file check.
            const unsigned batch = io_uring_cq_ready(&ring_.ring);
            connections_.freshInput();
            unsigned head;
            unsigned seen = 0;
            io_uring_cqe* cqe;
            io_uring_for_each_cqe(&ring_.ring, head, cqe) {
                if (seen == batch) break;
                // The connection a completion names, and the input it brings,
                // are in no cache after a wait: the next few are fetched
                // while this one is handled. A send's completion goes on to
                // the output the connection points at, which can be asked
                // for only once the connection is in (kPrefetchAhead).
                if (seen + 2 * kPrefetchAhead < batch) {
                    const io_uring_cqe& far = ring_.ring.cq.cqes[(head + 2 * kPrefetchAhead) & ring_.ring.cq.ring_mask];
                    __builtin_prefetch(connectionOf(io_uring_cqe_get_data64(&far)), 1);
                }
                if (seen + kPrefetchAhead < batch) {
                    const io_uring_cqe& ahead = ring_.ring.cq.cqes[(head + kPrefetchAhead) & ring_.ring.cq.ring_mask];
                    const std::uint64_t data = io_uring_cqe_get_data64(&ahead);
                    if (seen < kPrefetchAhead) __builtin_prefetch(connectionOf(data), 1);
                    if (ahead.flags & IORING_CQE_F_BUFFER)
                        __builtin_prefetch(ring_.bytes(ahead.flags >> IORING_CQE_BUFFER_SHIFT, 0).data());
                    else if ((data & uring::kOpMask) == uring::kSend)
                        // Read, not only fetched: a connection whose send
                        // is out is not freed before that send's end.
                        __builtin_prefetch(connectionOf(data)->out.get(), 1);
                }
                dispatch(*cqe);
                connections_.afterEvent();
                ++seen;
            }
            io_uring_cq_advance(&ring_.ring, seen);
            if (endTurn(*this, connections_, plan_, index_, acceptor_, stop_)) return base::Ok{};
        }
    }

private:
    // Submits everything queued and waits for one completion, or until
    // lookAgainBy says.
    void wait() {
        io_uring_cqe* cqe = nullptr;
        const Clock::time_point now = Clock::now();
        const Clock::time_point deadline = lookAgainBy(connections_, acceptor_, !watchingListener_ || acceptAgain_, stop_, now);
        if (watch_ != nullptr && deadline > now) watch_->waiting();
        if (deadline == Clock::time_point::max()) {
            io_uring_submit_and_wait(&ring_.ring, 1);
            return;
        }
        const auto left = std::max(deadline - now, Clock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        __kernel_timespec ts{seconds.count(), std::chrono::nanoseconds(left - seconds).count()};
        io_uring_submit_and_wait_timeout(&ring_.ring, &cqe, 1, &ts, nullptr);
    }

    void dispatch(const io_uring_cqe& cqe) {
        if (io_.complete(connections_, cqe)) return;
        // The loop's own.
        switch (static_cast<Op>(io_uring_cqe_get_data64(&cqe) & uring::kOpMask)) {
            case uring::kListenerReady:
                watchingListener_ = false;
                return;
            default: return;  // kIgnore; kWake, whose ask is read at the turn's end
        }
    }

    // The listener is watched through an epoll set of its own, never by the
    // ring itself: a ring's operations would hold the socket open, and the
    // port taken, for a moment after this process is gone. Every loop
    // accepts, each through a set of its own, from the listener they share
    // or from its own.
    base::Result<base::Ok> watchListener() {
        listenerSet_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (listenerSet_ < 0) return base::Error{"epoll_create1: " + base::systemErrorText(errno), errno};
        epoll_event event{};
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        if (::epoll_ctl(listenerSet_, EPOLL_CTL_ADD, listenerOf(plan_, index_), &event) != 0)
            return base::Error{"epoll_ctl: " + base::systemErrorText(errno), errno};
        return base::Ok{};
    }

    // Accepts what waits (the acceptor keeps its own pauses); once nothing
    // waits, asks the ring to say when something does. Out of descriptors,
    // asks every loop to close its quietest connections.
    // Another loop may leave what waits to this one (accept_shares.hpp),
    // or this one to another, which it asks and wakes; it then waits to be
    // told of the next connection, or asked.
    void accept() {
        const bool asked = askedToAccept(plan_, index_) || std::exchange(acceptAgain_, false);
        if (watchingListener_ && !asked) return;
        const std::size_t taker = takerOfListener(plan_, index_, asked);
        if (taker != index_) plan_.shares->ask(taker);
        if (taker == index_ || !wakeLoop(taker)) {
            acceptor_.acceptAll([this](int fd) { connections_.adopt(fd); }, acceptsPerTurn(plan_));
            if (acceptor_.takeRoomWanted()) askForRoom();
            if (!acceptor_.drained()) {
                // Asked while the ring watches the listener: the rest is
                // taken next turn, not when the watch next says so.
                acceptAgain_ = watchingListener_;
                return;
            }
        }
        watchListenerReady();
    }

    void watchListenerReady() {
        if (watchingListener_) return;
        io_uring_sqe* sqe = ring_.next();
        io_uring_prep_poll_add(sqe, listenerSet_, POLLIN);
        io_uring_sqe_set_data64(sqe, uring::kListenerReady);
        watchingListener_ = true;
    }

    void askForRoom() {
        askEveryLoopForRoom(plan_, index_, [this](std::uint32_t share) { connections_.makeRoom(share); },
                            [this](std::size_t to) { return wakeLoop(to); });
    }

    // Wakes loop `to` for a turn, in which it reads what it is asked for.
    // Returns false, doing nothing, for a loop whose ring is not set up yet
    // (it has no connections).
    bool wakeLoop(std::size_t to) {
        const int ringFd = wakeups_.ringFds[to].load(std::memory_order_acquire);
        if (ringFd < 0) return false;
        io_uring_sqe* sqe = ring_.next();
        io_uring_prep_msg_ring(sqe, ringFd, 0, uring::kWake, 0);
        io_uring_sqe_set_data64(sqe, uring::kIgnore);
        return true;
    }

    // For the stop (stop_progress.hpp). The ring never holds the listener
    // (see watchListener), so there is nothing of it to let go.
    friend class event::StopProgress;
    void letGoOfListener() {}
    void wakeOtherLoops() {
        for (std::size_t to = 0; to < wakeups_.ringFds.size(); ++to)
            if (to != index_) wakeLoop(to);
    }
    void adopt(int fd) { connections_.adopt(fd); }
    void drainIdle() { connections_.drainIdle(); }

    const LoopPlan& plan_;
    LoopWakeups& wakeups_;
    const std::size_t index_;
    Ring ring_;
    Acceptor acceptor_;
    UringIo io_;
    ConnectionEngine<UringIo> connections_;
    LoopWatch* const watch_;
    int listenerSet_ = -1;
    bool watchingListener_ = false;
    bool acceptAgain_ = false;  // what waits is taken next turn though watched
    StopProgress stop_;
};

}  // namespace

bool uringUsable() {
    Ring ring;
    bool usable = false;
    int pair[2] = {-1, -1};
    if (ring.setUp() && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        ring.armReceive(pair[0], 1);
        io_uring_submit(&ring.ring);
        if (::write(pair[1], "x", 1) == 1) {
            io_uring_cqe* cqe = nullptr;
            __kernel_timespec ts{1, 0};
            if (io_uring_wait_cqe_timeout(&ring.ring, &cqe, &ts) == 0 && cqe != nullptr)
                usable = cqe->res == 1 && (cqe->flags & IORING_CQE_F_BUFFER) && (cqe->flags & IORING_CQE_F_MORE);
        }
    }
    if (pair[0] >= 0) {
        ::close(pair[0]);
        ::close(pair[1]);
    }
    ring.tearDown();
    return usable;
}

base::Result<base::Ok> runUringLoops(const LoopPlan& plan) {
    // Lives as long as the process: the other loops keep using it.
    auto& wakeups = *new LoopWakeups(plan.cpus.size());
    return runPinned(plan.cpus, [&plan, &wakeups](std::size_t index) {
        return (new UringLoop(plan, wakeups, index))->run();
    });
}

}  // namespace event
