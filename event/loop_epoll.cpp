#include "event/loop_epoll.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/system_error.hpp"
#include "event/connection_book.hpp"
#include "event/lifecycle.hpp"
#include "event/memory_budget.hpp"
#include "event/stop.hpp"
#include "event/stop_progress.hpp"
#include "http/connection_input.hpp"

namespace event {
namespace {

using httpd::ConnectionInput;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 16 * 1024;
constexpr int kEventsPerWait = 256;
// Where a turn's reads land before any is served; when it has less than a
// read's room left, the rest of the turn's connections are read as they are
// served.
constexpr std::size_t kArrivalBytes = 16 * kReadBytes;

// What an idle connection holds: 40 bytes.
struct Connection {
    explicit Connection(int descriptor)
        : fd(descriptor), readable(false), writable(true), peerClosed(false), halfClosed(false), closed(false),
          lingering(false), inLingerQueue(false), queued(false), quietIn(0), heldCode(0), quietSince(0) {}
    int fd;
    std::uint32_t readable : 1;    // an edge came that no read has used up yet
    std::uint32_t writable : 1;
    std::uint32_t peerClosed : 1;  // the peer's FIN is behind what was read
    std::uint32_t halfClosed : 1;  // EPOLLRDHUP seen: FIN is behind unread data
    std::uint32_t closed : 1;
    std::uint32_t lingering : 1;
    std::uint32_t inLingerQueue : 1;
    std::uint32_t queued : 1;   // in the loop's list of connections to read again
    std::uint32_t quietIn : 2;  // for ConnectionBook
    std::uint32_t heldCode : 8;
    std::uint32_t quietSince : 14;
    std::unique_ptr<Output> out;
    ConnectionInput input;
    Connection* quietPrev = nullptr;
    Connection* quietNext = nullptr;
};
static_assert(sizeof(Connection) <= 40);

// Event data for the descriptors that are not connections.
char listenerMark;
char wakeupMark;
char stopMark;

// The eventfd of each loop that wakes it for room asked for: the only state
// another thread touches.
struct Directory {
    explicit Directory(std::size_t loops) : wakeups(loops, -1) {}
    std::vector<int> wakeups;
};

void wake(int wakeup) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeup, &one, sizeof one);
}

class EpollLoop {
public:
    EpollLoop(const LoopPlan& plan, Directory& directory, std::size_t index)
        : plan_(plan), directory_(directory), index_(index),
          acceptor_(plan.listenFd, *plan.gate, SOCK_NONBLOCK | SOCK_CLOEXEC), book_(plan.memoryBudgetPerLoop) {}

    base::Result<base::Ok> setUp() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) return base::Error{"epoll_create1: " + base::systemErrorText(errno), errno};
        int& wakeup = directory_.wakeups[index_];
        wakeup = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeup < 0) return base::Error{"eventfd: " + base::systemErrorText(errno), errno};
        if (!watch(wakeup, &wakeupMark)) return base::Error{"epoll_ctl: " + base::systemErrorText(errno), errno};
        if (plan_.stopFd >= 0 && !watch(plan_.stopFd, &stopMark))
            return base::Error{"epoll_ctl: " + base::systemErrorText(errno), errno};
        // Every loop accepts. Exclusive: a connection that comes wakes one
        // loop that waits, not all of them.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
        event.data.ptr = &listenerMark;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, plan_.listenFd, &event) != 0)
            return base::Error{"epoll_ctl: " + base::systemErrorText(errno), errno};
        return base::Ok{};
    }

    base::Result<base::Ok> run() {
        epoll_event events[kEventsPerWait];
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, kEventsPerWait, timeoutMs());
            book_.tick(Clock::now());
            for (int i = 0; i < n; ++i) {
                void* mark = events[i].data.ptr;
                if (mark == &listenerMark) {
                    listenerReady_ = true;
                } else if (mark == &wakeupMark) {
                    std::uint64_t count;
                    [[maybe_unused]] const ssize_t r = ::read(directory_.wakeups[index_], &count, sizeof count);
                } else if (mark == &stopMark) {
                    // Read at the turn's end.
                } else {
                    onEvents(static_cast<Connection*>(mark), events[i].events);
                }
            }
            takeAgain();
            // Two phases: every ready socket is read before any request is
            // served, so that the handler's one file check of the turn comes
            // after all the input it answers.
            receiveAll();
            serveAll();
            const Clock::time_point now = Clock::now();
            expireLingering(now);
            if (listenerReady_ && !stop_.stopping() && !stopRequested()) {
                acceptor_.acceptAll([this](int fd) { adopt(fd); }, kAcceptsPerTurn);
                if (acceptor_.drained()) listenerReady_ = false;
                if (acceptor_.failure()) return *acceptor_.failure();
                if (acceptor_.takeRoomWanted()) askForRoom();
            }
            endTurn();
            for (Connection* c : doomed_) delete c;
            live_ -= doomed_.size();
            doomed_.clear();
            if (book_.trimDue(now)) releaseFreeMemory();
            if (stop_.over(live_, now)) return base::Ok{};
        }
    }

private:
    bool watch(int fd, void* data) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.ptr = data;
        return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    int timeoutMs() const {
        if (!again_.empty()) return 0;
        // More wait than one turn takes: take them next turn.
        if (listenerReady_ && !stop_.stopping() && !acceptor_.paused()) return 0;
        Clock::time_point deadline = lingering_.nextDeadline();
        if (listenerReady_ && acceptor_.paused() && acceptor_.pausedUntil() < deadline) deadline = acceptor_.pausedUntil();
        deadline = std::min(deadline, stop_.lookAgainBy(Clock::now()));
        deadline = std::min(deadline, book_.trimAt());
        if (deadline == Clock::time_point::max()) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        return int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

    // After the turn's events: room asked for, the memory budget, and the
    // progress of a stop.
    void endTurn() {
        if (const std::uint32_t wanted = plan_.room->wanted[index_].exchange(0, std::memory_order_relaxed))
            makeRoom(wanted);
        keepWithinBudget();
        stop_.advance(
            stopRequested(), plan_, index_, acceptor_, Clock::now(), [this] { letGoOfListener(); },
            [this](int fd) { adopt(fd); }, [this] { drainIdle(); });
        // A large answer (a long path's 301) is not kept for the next.
        if (output_.capacity() > 4 * kReadBytes) std::string().swap(output_);
    }

    void askForRoom() {
        askEveryLoopForRoom(plan_, index_, [this](std::uint32_t share) { makeRoom(share); },
                            [this](std::size_t to) {
                                wake(directory_.wakeups[to]);
                                return true;
                            });
    }

    void adopt(int fd) {
        // TCP_NODELAY comes with the socket, from the listener.
        Connection* c = new Connection(fd);
        if (!watch(fd, c)) {
            ::close(fd);
            plan_.gate->closed();
            delete c;
            return;
        }
        ++live_;
        // Counted as a request begun, not as idle: a client that has not
        // spoken yet is not a kept-alive one to close first.
        book_.update(c, 1, true);
    }

    void onEvents(Connection* c, std::uint32_t events) {
        if (c->closed) return;
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
        if (events & (EPOLLRDHUP | EPOLLHUP)) c->halfClosed = true;
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->writable = true;
        ready_.push_back(c);
    }

    // The connections left to read again from the last turn join this one.
    void takeAgain() {
        for (Connection* c : again_) {
            c->queued = false;
            if (c->closed)
                release(c);
            else
                ready_.push_back(c);
        }
        again_.clear();
    }

    // The turn's first phase: one read from each ready connection that may
    // take input now, into arrivalBytes_; nothing is served.
    void receiveAll() {
        arrivalsUsed_ = 0;
        for (Connection* c : ready_) {
            if (c->closed || c->out || !c->readable || c->queued) continue;
            if (kArrivalBytes - arrivalsUsed_ < kReadBytes) break;
            char* at = arrivalBytes_.get() + arrivalsUsed_;
            const std::size_t n = receive(c, at);
            if (n == 0) continue;
            if (c->lingering) {
                if (c->peerClosed) closeNow(c);
                continue;
            }
            arrivals_.push_back({c, std::string_view(at, n)});
            arrivalsUsed_ += n;
        }
    }

    // The second: what the first phase read is served, then every ready
    // connection moves as far as it goes.
    void serveAll() {
        for (const Arrival& a : arrivals_) {
            Connection* c = a.connection;
            if (c->closed || c->lingering) continue;
            if (c->out) {
                // A refusal for memory was answered meanwhile: input waits
                // behind its output, as ever.
                c->input.keep(a.bytes);
                continue;
            }
            std::string& out = output_;
            out.clear();
            c->input.serve(a.bytes, out);
            if (answer(c, out)) step(c);
            if (!c->closed && !c->lingering) book_.update(c, heldFor(c), true);
            // At once, so that no turn can take the process far over.
            if (book_.overBudget()) keepWithinBudget();
        }
        arrivals_.clear();
        for (Connection* c : ready_)
            if (!c->closed) step(c);
        ready_.clear();
    }

    // Moves c's bytes as far as they go without blocking: output first, and
    // input only once no output waits. Then notes where c stands.
    void step(Connection* c) {
        bool moved = false;
        while (!c->closed) {
            if (c->out) {
                if (!c->writable) break;
                const std::size_t before = c->out->sent;
                const bool all = write(c, c->out->bytes, c->out->sent);
                moved = moved || all || (c->out && c->out->sent != before);
                if (!all) break;
                c->out.reset();
                if (!afterOutput(c)) break;
                continue;
            }
            // One read a turn: more waits for the next.
            if (!c->readable || c->queued) break;
            const bool goOn = readOnce(c);
            moved = true;
            if (!goOn) break;
        }
        if (moved && !c->closed && !c->lingering) book_.update(c, heldFor(c), true);
        // At once, so that no turn can take the process far over.
        if (book_.overBudget()) keepWithinBudget();
    }

    // One read of up to kReadBytes into into; returns the bytes read, 0 when
    // there were none or the connection closed.
    std::size_t receive(Connection* c, char* into) {
        // Served with the turn's file check only if read before it.
        if (!c->lingering) freshInput();
        const ssize_t n = ::read(c->fd, into, kReadBytes);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                c->readable = false;
            else
                closeNow(c);
            return 0;
        }
        if (n == 0) {
            c->readable = false;
            c->peerClosed = true;
            closeNow(c);  // no output waits here
            return 0;
        }
        if (std::size_t(n) < kReadBytes) {
            // A short read took all there was; an edge comes with more.
            c->readable = false;
            if (c->halfClosed) c->peerClosed = true;
        } else if (!c->queued) {
            // There may be more: read it next turn, after the others.
            c->queued = true;
            again_.push_back(c);
        }
        return std::size_t(n);
    }

    // One read; serves what came and writes the answers. Returns whether
    // step should go on.
    bool readOnce(Connection* c) {
        const std::size_t n = receive(c, buffer_);
        if (n == 0) return false;
        if (c->lingering) {
            if (c->peerClosed) closeNow(c);
            return false;
        }
        std::string& out = output_;
        out.clear();
        c->input.serve({buffer_, n}, out);
        return answer(c, out);
    }

    // Writes bytes from sent on; what the socket does not take is kept in
    // c->out. Returns whether all was written.
    bool write(Connection* c, const std::string& bytes, std::size_t sent = 0) {
        while (sent < bytes.size()) {
            const ssize_t w = ::send(c->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    c->writable = false;
                    if (!c->out) c->out = std::make_unique<Output>(Output{bytes, 0});
                    c->out->sent = sent;
                    return false;
                }
                closeNow(c);
                return false;
            }
            sent += std::size_t(w);
        }
        return true;
    }

    // After serving: writes the answers, then closes or goes on.
    bool answer(Connection* c, std::string& out) {
        if (!out.empty() && !write(c, out)) return false;
        return afterOutput(c);
    }

    // All output written: serve what was kept meanwhile, close, or go on
    // (lifecycle.hpp). Returns whether step should go on.
    bool afterOutput(Connection* c) {
        if (c->closed) return false;
        if (servesKeptFirst(c)) {
            std::string& out = output_;
            out.clear();
            c->input.serve({}, out);
            if (!out.empty()) return answer(c, out);
        }
        switch (decideAfterOutput(c)) {
            case AfterOutput::kCloseNow:
                closeNow(c);
                return false;
            case AfterOutput::kLinger:
                startLinger(c);
                return !c->closed;
            case AfterOutput::kGoOn:
                break;
        }
        return true;
    }

    void startLinger(Connection* c) {
        ::shutdown(c->fd, SHUT_WR);
        book_.forget(c);
        c->input = ConnectionInput();
        if (c->peerClosed) return closeNow(c);
        c->lingering = true;
        lingering_.add(c);
    }

    void expireLingering(Clock::time_point now) {
        lingering_.expire(now, [this](Connection* c) {
            if (c->closed)
                release(c);
            else
                closeNow(c);
        });
    }

    void closeNow(Connection* c) {
        if (c->closed) return;
        c->closed = true;
        book_.forget(c);
        ::close(c->fd);
        plan_.gate->closed();
        c->input = ConnectionInput();
        c->out.reset();
        release(c);
    }

    // Freed at the end of the turn: events of this turn may still name it.
    void release(Connection* c) {
        if (c->closed && !c->inLingerQueue && !c->queued) doomed_.push_back(c);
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
        while (::read(c->fd, buffer_, kReadBytes) > 0) {
        }
        closeNow(c);
    }

    // Over the budget, as shedForMemory says.
    void keepWithinBudget() {
        book_.keepWithinBudget(heldFor<Connection>, [this](Connection* c) { shed(c); });
    }
    void shed(Connection* c) {
        if (shedForMemory(c) == MemoryShed::kDropOutput) return closeNow(c);
        std::string& out = output_;
        out.clear();
        c->input.refuseTooLarge(out);
        answer(c, out);
        if (!c->closed && !c->lingering) book_.update(c, heldFor(c), true);
    }

    // Stopping: no more of the listener's events here, and every other loop
    // woken once more (each has its own wake-up for the stop; this is one
    // more, so that none waits to be told twice).
    void letGoOfListener() {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, plan_.listenFd, nullptr);
        for (std::size_t to = 0; to < directory_.wakeups.size(); ++to)
            if (to != index_) wake(directory_.wakeups[to]);
    }

    // Stopping (stop_progress.hpp): each idle connection is read once more
    // and what came is served; with nothing come, it closes as refusals
    // close.
    void drainIdle() {
        book_.forEach([this](Connection* c) {
            // One queued has input still to read, next turn.
            if (!isQuiet(c) || c->queued) return;
            c->readable = true;
            step(c);
            if (!c->closed && !c->lingering && isQuiet(c)) startLinger(c);
        });
    }


    const LoopPlan& plan_;
    Directory& directory_;
    const std::size_t index_;
    int epoll_ = -1;
    char buffer_[kReadBytes];
    std::string output_;
    struct Arrival {
        Connection* connection;
        std::string_view bytes;  // in arrivalBytes_
    };
    // Not cleared, so only the pages that input reaches are ever touched.
    std::unique_ptr<char[]> arrivalBytes_{new char[kArrivalBytes]};
    std::size_t arrivalsUsed_ = 0;
    std::vector<Arrival> arrivals_;
    std::vector<Connection*> ready_;  // this turn's, in the order events came
    std::vector<Connection*> again_;
    std::vector<Connection*> doomed_;
    LingerQueue<Connection> lingering_;
    Acceptor acceptor_;
    ConnectionBook<Connection> book_;
    bool listenerReady_ = true;  // accept until the listener is drained
    std::size_t live_ = 0;  // connections not yet freed
    StopProgress stop_;
};

}  // namespace

base::Result<base::Ok> runEpollLoops(const LoopPlan& plan) {
    // Lives as long as the process: the other loops keep using it.
    auto& directory = *new Directory(plan.cpus.size());
    std::vector<EpollLoop*> loops;
    for (std::size_t i = 0; i < plan.cpus.size(); ++i) {
        loops.push_back(new EpollLoop(plan, directory, i));
        // Set up here, before any loop runs: each asks the others for room
        // through their wakeups.
        base::Result<base::Ok> set = loops.back()->setUp();
        if (!set) return set;
    }
    return runPinned(plan.cpus, [loops](std::size_t index) { return loops[index]->run(); });
}

}  // namespace event
