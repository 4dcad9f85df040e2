#include "http/loop_epoll.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include "http/connection_input.hpp"

namespace httpd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 16 * 1024;
constexpr int kEventsPerWait = 256;

// What an idle connection holds: 24 bytes.
struct Connection {
    explicit Connection(int descriptor)
        : fd(descriptor), readable(false), writable(true), peerClosed(false), halfClosed(false), closed(false),
          lingering(false), inLingerQueue(false), queued(false) {}
    int fd;
    bool readable : 1;    // an edge came that no read has used up yet
    bool writable : 1;
    bool peerClosed : 1;  // the peer's FIN is behind what was read
    bool halfClosed : 1;  // EPOLLRDHUP seen: FIN is behind unread data
    bool closed : 1;
    bool lingering : 1;
    bool inLingerQueue : 1;
    bool queued : 1;  // in the loop's list of connections to read again
    std::unique_ptr<Output> out;
    ConnectionInput input;
};
static_assert(sizeof(Connection) <= 24);

// Event data for the two descriptors that are not connections.
char listenerMark;
char wakeupMark;

// Connections handed from the accepting loop, and the eventfd that wakes
// the loop for them. The only state another thread touches.
struct Inbox {
    std::mutex lock;
    std::vector<int> fds;
    int wakeup = -1;
};

struct Directory {
    explicit Directory(std::size_t loops) : inboxes(loops) {}
    std::vector<Inbox> inboxes;
};

class EpollLoop {
public:
    EpollLoop(const LoopPlan& plan, Directory& directory, std::size_t index)
        : plan_(plan), directory_(directory), index_(index),
          acceptor_(plan.listenFd, *plan.gate, SOCK_NONBLOCK | SOCK_CLOEXEC) {}

    base::Result<base::Ok> setUp() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) return base::Error{"epoll_create1: " + base::systemErrorText(errno), errno};
        Inbox& inbox = directory_.inboxes[index_];
        inbox.wakeup = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (inbox.wakeup < 0) return base::Error{"eventfd: " + base::systemErrorText(errno), errno};
        if (!watch(inbox.wakeup, &wakeupMark)) return base::Error{"epoll_ctl: " + base::systemErrorText(errno), errno};
        if (index_ == 0 && !watch(plan_.listenFd, &listenerMark))
            return base::Error{"epoll_ctl: " + base::systemErrorText(errno), errno};
        return base::Ok{};
    }

    base::Result<base::Ok> run() {
        epoll_event events[kEventsPerWait];
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, kEventsPerWait, timeoutMs());
            for (int i = 0; i < n; ++i) {
                void* mark = events[i].data.ptr;
                if (mark == &listenerMark) {
                    listenerReady_ = true;
                } else if (mark == &wakeupMark) {
                    takeInbox();
                } else {
                    onEvents(static_cast<Connection*>(mark), events[i].events);
                }
            }
            readAgain();
            expireLingering(Clock::now());
            if (index_ == 0 && listenerReady_) {
                acceptor_.acceptAll([this](int fd) { handOver(fd); });
                if (acceptor_.drained()) listenerReady_ = false;
                if (acceptor_.failure()) return *acceptor_.failure();
            }
            for (Connection* c : doomed_) delete c;
            doomed_.clear();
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
        Clock::time_point deadline = lingering_.nextDeadline();
        if (listenerReady_ && acceptor_.paused() && acceptor_.pausedUntil() < deadline) deadline = acceptor_.pausedUntil();
        if (deadline == Clock::time_point::max()) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        return int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

    void handOver(int fd) {
        const std::size_t to = next_++ % directory_.inboxes.size();
        if (to == index_) return adopt(fd);
        Inbox& inbox = directory_.inboxes[to];
        bool wasEmpty;
        {
            std::lock_guard lock(inbox.lock);
            wasEmpty = inbox.fds.empty();
            inbox.fds.push_back(fd);
        }
        if (wasEmpty) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(inbox.wakeup, &one, sizeof one);
        }
    }

    void takeInbox() {
        Inbox& inbox = directory_.inboxes[index_];
        std::uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(inbox.wakeup, &count, sizeof count);
        {
            std::lock_guard lock(inbox.lock);
            taken_.swap(inbox.fds);
        }
        for (const int fd : taken_) adopt(fd);
        taken_.clear();
    }

    void adopt(int fd) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Connection* c = new Connection(fd);
        if (!watch(fd, c)) {
            ::close(fd);
            plan_.gate->closed();
            delete c;
        }
    }

    void onEvents(Connection* c, std::uint32_t events) {
        if (c->closed) return;
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
        if (events & (EPOLLRDHUP | EPOLLHUP)) c->halfClosed = true;
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->writable = true;
        step(c);
    }

    // Moves c's bytes as far as they go without blocking: output first, and
    // input only once no output waits.
    void step(Connection* c) {
        while (!c->closed) {
            if (c->out) {
                if (!c->writable || !write(c, c->out->bytes, c->out->sent)) return;
                c->out.reset();
                if (!afterOutput(c)) return;
                continue;
            }
            if (!c->readable) return;
            if (!readOnce(c)) return;
        }
    }

    // One read; serves what came and writes the answers. Returns whether
    // step should go on.
    bool readOnce(Connection* c) {
        const ssize_t n = ::read(c->fd, buffer_, kReadBytes);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c->readable = false;
                return false;
            }
            closeNow(c);
            return false;
        }
        if (n == 0) {
            c->readable = false;
            c->peerClosed = true;
            closeNow(c);  // no output waits here
            return false;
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
        if (c->lingering) {
            if (c->peerClosed) closeNow(c);
            return false;
        }
        std::string& out = output_;
        out.clear();
        c->input.serve({buffer_, std::size_t(n)}, out);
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

    // All output written: serve what was kept meanwhile, close, or go on.
    // Returns whether step should go on.
    bool afterOutput(Connection* c) {
        if (c->closed) return false;
        if (c->input.keptBytes() > 0 && !c->input.closeAfterOutput()) {
            // Kept input behind a full batch: serve the next batch.
            std::string& out = output_;
            out.clear();
            c->input.serve({}, out);
            if (!out.empty()) return answer(c, out);
        }
        if (c->input.closeAfterOutput()) {
            startLinger(c);
            return !c->closed;
        }
        if (c->peerClosed) {
            closeNow(c);
            return false;
        }
        return true;
    }

    void readAgain() {
        std::vector<Connection*> now;
        now.swap(again_);
        for (Connection* c : now) {
            c->queued = false;
            if (c->closed)
                release(c);
            else
                step(c);
        }
    }

    void startLinger(Connection* c) {
        ::shutdown(c->fd, SHUT_WR);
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

    const LoopPlan& plan_;
    Directory& directory_;
    const std::size_t index_;
    int epoll_ = -1;
    char buffer_[kReadBytes];
    std::string output_;
    std::vector<int> taken_;
    std::vector<Connection*> again_;
    std::vector<Connection*> doomed_;
    LingerQueue<Connection> lingering_;
    Acceptor acceptor_;          // loop 0's
    bool listenerReady_ = true;  // accept until the listener is drained
    std::size_t next_ = 0;
};

}  // namespace

base::Result<base::Ok> runEpollLoops(const LoopPlan& plan) {
    // Lives as long as the process: the other loops keep using it.
    auto& directory = *new Directory(plan.cpus.size());
    std::vector<EpollLoop*> loops;
    for (std::size_t i = 0; i < plan.cpus.size(); ++i) {
        loops.push_back(new EpollLoop(plan, directory, i));
        // Set up here, so that loop 0 can hand over from its first accept.
        base::Result<base::Ok> set = loops.back()->setUp();
        if (!set) return set;
    }
    return runPinned(plan.cpus, [loops](std::size_t index) { return loops[index]->run(); });
}

}  // namespace httpd
