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
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/system_error.hpp"
#include "event/connection_book.hpp"
#include "event/lifecycle.hpp"
#include "event/memory_budget.hpp"
#include "event/ring.hpp"
#include "event/stop.hpp"
#include "event/stop_progress.hpp"
#include "http/connection_input.hpp"

namespace event {
namespace {

using httpd::ConnectionInput;

using Clock = std::chrono::steady_clock;

// What a completion is for, in the low bits of its user data; the rest is
// a Connection pointer (or nothing).
enum Op : std::uint64_t {
    kReceive = 1,
    kSend = 2,
    kListenerReady = 3,
    kIgnore = 4,
    kWake = 5,  // a stop, or another loop asking for room
};
constexpr std::uint64_t kOpBits = 3;
constexpr std::uint64_t kOpMask = (1u << kOpBits) - 1;

// What an idle connection holds: 40 bytes.
struct Connection {
    explicit Connection(int descriptor)
        : fd(descriptor), receiving(false), sending(false), readStopped(false), peerClosed(false),
          closed(false), lingering(false), inLingerQueue(false), drainSeen(false), quietIn(0), heldCode(0), quietSince(0) {}
    int fd;
    std::uint32_t receiving : 1;    // a multishot receive is armed
    std::uint32_t sending : 1;      // a send is in the kernel, using out
    std::uint32_t readStopped : 1;  // receiving stopped while output waits
    std::uint32_t peerClosed : 1;
    std::uint32_t closed : 1;  // descriptor closed; freed once no operation is left
    std::uint32_t lingering : 1;
    std::uint32_t inLingerQueue : 1;
    std::uint32_t drainSeen : 1;  // stopping: idle through a whole turn already
    std::uint32_t quietIn : 2;  // for ConnectionBook
    std::uint32_t heldCode : 8;
    std::uint32_t quietSince : 14;
    std::unique_ptr<Output> out;
    ConnectionInput input;
    Connection* quietPrev = nullptr;
    Connection* quietNext = nullptr;
};
static_assert(alignof(Connection) > kOpMask);
static_assert(sizeof(Connection) <= 40);

std::uint64_t tagged(Connection* c, Op op) { return reinterpret_cast<std::uintptr_t>(c) | op; }
Connection* connectionOf(std::uint64_t data) { return reinterpret_cast<Connection*>(data & ~kOpMask); }

// How the loops reach each other, to ask for room: through ring i's
// descriptor, once that ring is set up.
struct Directory {
    explicit Directory(std::size_t loops) : ringFds(loops) {
        for (auto& fd : ringFds) fd.store(-1);
    }
    std::vector<std::atomic<int>> ringFds;
};

class UringLoop {
public:
    UringLoop(const LoopPlan& plan, Directory& directory, std::size_t index)
        : plan_(plan), directory_(directory), index_(index), acceptor_(plan.listenFd, *plan.gate, SOCK_CLOEXEC),
          book_(plan.memoryBudgetPerLoop) {}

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
            io_uring_sqe_set_data64(sqe, kWake);
        }
        directory_.ringFds[index_].store(ring_.ring.ring_fd);
        for (;;) {
            if (!stop_.stopping() && !stopRequested()) {
                accept();
                if (acceptor_.failure()) return *acceptor_.failure();
            }
            wait();
            book_.tick(Clock::now());
            // The turn's batch is what the ring holds now. Completions that a
            // submission or system call made during the turn posts wait for
            // the next: what they bring came after the handler's file check.
            const unsigned batch = io_uring_cq_ready(&ring_.ring);
            freshInput();
            unsigned head;
            unsigned seen = 0;
            io_uring_cqe* cqe;
            io_uring_for_each_cqe(&ring_.ring, head, cqe) {
                if (seen == batch) break;
                dispatch(*cqe);
                ++seen;
                // At once, so that no turn can take the process far over.
                if (book_.overBudget()) keepWithinBudget();
            }
            io_uring_cq_advance(&ring_.ring, seen);
            const Clock::time_point now = Clock::now();
            expireLingering(now);
            endTurn();
            if (book_.trimDue(now)) releaseFreeMemory();
            if (stop_.over(live_, now)) return base::Ok{};
        }
    }

private:
    // Submits everything queued and waits for one completion, or until the
    // next deadline: a lingering connection's, an accept pause's, a stop's.
    void wait() {
        io_uring_cqe* cqe = nullptr;
        Clock::time_point deadline = lingering_.nextDeadline();
        if (acceptor_.paused() && acceptor_.pausedUntil() < deadline) deadline = acceptor_.pausedUntil();
        // More wait than one turn takes: take them next turn.
        if (!stop_.stopping() && !watchingListener_ && !acceptor_.paused()) deadline = Clock::now();
        deadline = std::min(deadline, stop_.lookAgainBy(Clock::now()));
        deadline = std::min(deadline, book_.trimAt());
        if (deadline == Clock::time_point::max()) {
            io_uring_submit_and_wait(&ring_.ring, 1);
            return;
        }
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        __kernel_timespec ts{seconds.count(), std::chrono::nanoseconds(left - seconds).count()};
        io_uring_submit_and_wait_timeout(&ring_.ring, &cqe, 1, &ts, nullptr);
    }

    void dispatch(const io_uring_cqe& cqe) {
        const std::uint64_t data = io_uring_cqe_get_data64(&cqe);
        switch (static_cast<Op>(data & kOpMask)) {
            case kReceive: return onReceive(connectionOf(data), cqe);
            case kSend: return onSend(connectionOf(data), cqe.res);
            case kListenerReady:
                watchingListener_ = false;
                return;
            case kIgnore: return;
            case kWake: return;  // what it asks for is read at the turn's end
        }
    }

    // After the turn's completions: room asked for, the memory budget, and
    // the progress of a stop.
    void endTurn() {
        if (const std::uint32_t wanted = plan_.room->wanted[index_].exchange(0, std::memory_order_relaxed))
            makeRoom(wanted);
        keepWithinBudget();
        stop_.advance(
            stopRequested(), plan_, index_, acceptor_, Clock::now(), [this] { wakeOtherLoops(); },
            [this](int fd) { adopt(fd); }, [this] { drainIdle(); });
    }

    // The listener is watched through an epoll set of its own, never by the
    // ring itself: a ring's operations would hold the socket open, and the
    // port taken, for a moment after this process is gone. Every loop
    // accepts, each through a set of its own.
    base::Result<base::Ok> watchListener() {
        listenerSet_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (listenerSet_ < 0) return base::Error{"epoll_create1: " + base::systemErrorText(errno), errno};
        epoll_event event{};
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        if (::epoll_ctl(listenerSet_, EPOLL_CTL_ADD, plan_.listenFd, &event) != 0)
            return base::Error{"epoll_ctl: " + base::systemErrorText(errno), errno};
        return base::Ok{};
    }

    // Accepts what waits (the acceptor keeps its own pauses); once nothing
    // waits, asks the ring to say when something does. Out of descriptors,
    // asks every loop to close its quietest connections.
    void accept() {
        if (watchingListener_) return;
        acceptor_.acceptAll([this](int fd) { adopt(fd); }, kAcceptsPerTurn);
        if (acceptor_.takeRoomWanted()) askForRoom();
        if (!acceptor_.drained()) return;
        io_uring_sqe* sqe = ring_.next();
        io_uring_prep_poll_add(sqe, listenerSet_, POLLIN);
        io_uring_sqe_set_data64(sqe, kListenerReady);
        watchingListener_ = true;
    }

    void askForRoom() {
        askEveryLoopForRoom(plan_, index_, [this](std::uint32_t share) { makeRoom(share); },
                            [this](std::size_t to) { return wakeLoop(to); });
    }

    // Wakes loop `to` for a turn, in which it reads what it is asked for.
    // Returns false, doing nothing, for a loop whose ring is not set up yet
    // (it has no connections).
    bool wakeLoop(std::size_t to) {
        const int ringFd = directory_.ringFds[to].load(std::memory_order_acquire);
        if (ringFd < 0) return false;
        io_uring_sqe* sqe = ring_.next();
        io_uring_prep_msg_ring(sqe, ringFd, 0, kWake, 0);
        io_uring_sqe_set_data64(sqe, kIgnore);
        return true;
    }

    void adopt(int fd) {
        if (fd < 0) return;
        // TCP_NODELAY comes with the socket, from the listener.
        Connection* c = new Connection(fd);
        ++live_;
        // Counted as a request begun, not as idle: a client that has not
        // spoken yet is not a kept-alive one to close first.
        book_.update(c, 1, true);
        // A new client has mostly sent its request already: one receive
        // takes it at once, where a multishot one would also be left
        // waiting on the socket, to be cancelled if the answer closes.
        armReceive(c, false);
    }

    void armReceive(Connection* c, bool multishot = true) {
        ring_.armReceive(c->fd, tagged(c, kReceive), multishot);
        c->receiving = true;
    }

    // c made progress: its place among the quiet and the bytes it holds.
    void note(Connection* c) {
        if (c->closed || c->lingering) return;
        c->drainSeen = false;
        book_.update(c, heldFor(c), true);
    }

    void onReceive(Connection* c, const io_uring_cqe& cqe) {
        if (!(cqe.flags & IORING_CQE_F_MORE)) c->receiving = false;
        const int result = cqe.res;
        if (result > 0) {
            const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
            if (!c->closed) onInput(c, ring_.bytes(id, result));
            ring_.giveBack(id);
        }
        if (c->closed) return releaseIfDone(c);
        if (result == 0) {
            c->peerClosed = true;
            // With output waiting, what is kept is served first.
            if (!c->sending) return closeNow(c);
            return note(c);
        }
        if (result == -ENOBUFS) ring_.provideMore();
        if (result < 0 && result != -ENOBUFS && result != -ECANCELED) return closeNow(c);
        // Out of buffers, a single receive done, or a multishot one the
        // kernel ended: go on, unless the answer under way closes (a
        // linger receives again for itself).
        if (!c->receiving && !c->readStopped && !c->input.closeAfterOutput()) armReceive(c);
        if (result > 0) note(c);
    }

    void onInput(Connection* c, std::string_view bytes) {
        if (c->lingering) return;
        if (c->out) {
            c->input.keep(bytes);
            if (c->input.keptBytes() > kMaxKeptWhileWritingBytes && c->receiving && !c->readStopped) {
                c->readStopped = true;
                cancel(c, kReceive);
            }
            return;
        }
        serve(c, bytes);
    }

    // Serves input and queues the responses; returns whether there were any.
    bool serve(Connection* c, std::string_view arrival) {
        std::unique_ptr<Output> out = takeOutput();
        c->input.serve(arrival, out->bytes);
        if (out->bytes.empty()) {
            giveBack(std::move(out));
            return false;
        }
        c->out = std::move(out);
        queueSend(c);
        return true;
    }

    void queueSend(Connection* c) {
        io_uring_sqe* sqe = ring_.next();
        const Output& out = *c->out;
        io_uring_prep_send(sqe, c->fd, out.bytes.data() + out.sent, out.bytes.size() - out.sent, MSG_NOSIGNAL);
        io_uring_sqe_set_data64(sqe, tagged(c, kSend));
        c->sending = true;
    }

    void cancel(Connection* c, Op op) {
        io_uring_sqe* sqe = ring_.next();
        io_uring_prep_cancel64(sqe, tagged(c, op), 0);
        io_uring_sqe_set_data64(sqe, kIgnore);
    }

    void onSend(Connection* c, int result) {
        c->sending = false;
        if (c->closed) return releaseIfDone(c);
        if (result < 0) return closeNow(c);
        c->out->sent += std::size_t(result);
        if (c->out->sent < c->out->bytes.size()) {
            queueSend(c);
            return note(c);
        }
        giveBack(std::move(c->out));
        afterOutput(c);
    }

    // All output written: serve what was kept meanwhile, close, or go on
    // (lifecycle.hpp).
    void afterOutput(Connection* c) {
        if (servesKeptFirst(c) && serve(c, {})) return note(c);
        switch (decideAfterOutput(c)) {
            case AfterOutput::kCloseNow: return closeNow(c);
            case AfterOutput::kLinger: return startLinger(c);
            case AfterOutput::kGoOn: break;
        }
        if (c->readStopped) {
            c->readStopped = false;
            if (!c->receiving) armReceive(c);
        }
        note(c);
    }

    void startLinger(Connection* c) {
        ::shutdown(c->fd, SHUT_WR);
        book_.forget(c);
        c->input = ConnectionInput();
        if (c->peerClosed) return closeNow(c);
        c->lingering = true;
        lingering_.add(c);
        c->readStopped = false;
        if (!c->receiving) armReceive(c);
    }

    void expireLingering(Clock::time_point now) {
        lingering_.expire(now, [this](Connection* c) {
            if (c->closed)
                releaseIfDone(c);
            else
                closeNow(c);
        });
    }

    void closeNow(Connection* c) {
        if (c->closed) return;
        c->closed = true;
        book_.forget(c);
        if (c->receiving) cancel(c, kReceive);
        // A send to a client that does not read would wait for good.
        if (c->sending) cancel(c, kSend);
        // The descriptor goes now; the socket itself once the operations
        // that hold it have ended.
        ::close(c->fd);
        plan_.gate->closed();
        c->input = ConnectionInput();
        releaseIfDone(c);
    }

    void releaseIfDone(Connection* c) {
        if (!c->closed || c->receiving || c->sending || c->inLingerQueue) return;
        if (c->out) giveBack(std::move(c->out));
        --live_;
        delete c;
    }

    // Closes up to n of the quietest connections to free their descriptors
    // (see ConnectionBook::makeRoom).
    void makeRoom(std::size_t n) {
        book_.makeRoom(n, kQuietEnoughToClose, closableForRoom<Connection>,
                       [this](Connection* c) { shedQuietly(c); });
    }
    // The sending side is shut first, so that the client reads a clean end,
    // not a reset.
    void shedQuietly(Connection* c) {
        ::shutdown(c->fd, SHUT_WR);
        closeNow(c);
    }

    // Over the budget, as shedForMemory says.
    void keepWithinBudget() {
        book_.keepWithinBudget(heldFor<Connection>, [this](Connection* c) { shed(c); });
    }
    void shed(Connection* c) {
        if (shedForMemory(c) == MemoryShed::kDropOutput) return closeNow(c);
        std::unique_ptr<Output> out = takeOutput();
        c->input.refuseTooLarge(out->bytes);
        c->out = std::move(out);
        queueSend(c);
        note(c);
    }

    // Each loop has its own wake-up for the stop; this is one more, so that
    // none waits to be told twice.
    void wakeOtherLoops() {
        for (std::size_t to = 0; to < directory_.ringFds.size(); ++to)
            if (to != index_) wakeLoop(to);
    }

    // Stopping (stop_progress.hpp): an idle connection has had one more turn
    // to bring what its client sent; with nothing come, it closes as
    // refusals close.
    void drainIdle() {
        book_.forEach([this](Connection* c) {
            if (!isQuiet(c)) return;
            if (c->drainSeen)
                startLinger(c);
            else
                c->drainSeen = true;
        });
    }

    // Output buffers are reused, so a request allocates nothing once they
    // have grown; one that grew for a large batch is let go.
    std::unique_ptr<Output> takeOutput() {
        if (spareOutputs_.empty()) return std::make_unique<Output>();
        std::unique_ptr<Output> out = std::move(spareOutputs_.back());
        spareOutputs_.pop_back();
        return out;
    }
    void giveBack(std::unique_ptr<Output> out) {
        if (out->bytes.capacity() > 2 * kMaxKeptWhileWritingBytes) return;
        out->bytes.clear();
        out->sent = 0;
        spareOutputs_.push_back(std::move(out));
    }


    const LoopPlan& plan_;
    Directory& directory_;
    const std::size_t index_;
    Ring ring_;
    std::vector<std::unique_ptr<Output>> spareOutputs_;
    LingerQueue<Connection> lingering_;
    Acceptor acceptor_;
    ConnectionBook<Connection> book_;
    int listenerSet_ = -1;
    bool watchingListener_ = false;
    std::size_t live_ = 0;  // connections not yet freed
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
    auto& directory = *new Directory(plan.cpus.size());
    return runPinned(plan.cpus, [&plan, &directory](std::size_t index) {
        return (new UringLoop(plan, directory, index))->run();
    });
}

}  // namespace event
