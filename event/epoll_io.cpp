#include "event/epoll_io.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "event/connection_engine.hpp"

namespace event::epoll {
namespace {

// What says a connection may be read: input, the peer's end, an error
// (which the read then reports).
constexpr std::uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// What a connection with no output waiting is watched for: input and the
// peer's end (errors are reported whatever is asked).
constexpr std::uint32_t kWatchInput = EPOLLIN | EPOLLRDHUP;

bool control(int epoll, int op, int fd, std::uint32_t events, void* data) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = data;
    return ::epoll_ctl(epoll, op, fd, &event) == 0;
}

}  // namespace

bool watch(int epoll, int fd, void* data) {
    // Edge-triggered: a stop's descriptor stays readable once asked.
    return control(epoll, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, data);
}

bool EpollIo::watchFor(Connection* c, std::uint32_t events) {
    // Watched for the wrong thing, it would either never go on or wake
    // every turn: a failure ends the connection. One not yet in the set
    // (its first read still to come, or this turn's) joins it.
    return control(epoll_, EPOLL_CTL_MOD, c->fd, events, c) ||
           (errno == ENOENT && control(epoll_, EPOLL_CTL_ADD, c->fd, events, c));
}

SendResult EpollIo::send(Connection* c) {
    Output& out = *c->out;
    const std::string_view bytes = toSend(out);
    while (out.sent < bytes.size()) {
        const ssize_t w = ::send(c->fd, bytes.data() + out.sent, bytes.size() - out.sent, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return SendResult::kFailed;
            if (!(c->io & kWaitingToWrite)) {
                if (!watchFor(c, EPOLLOUT)) return SendResult::kFailed;
                c->io |= kWaitingToWrite;
            }
            return SendResult::kPending;
        }
        out.sent += std::size_t(w);
    }
    if (c->io & kWaitingToWrite) {
        c->io &= ~kWaitingToWrite;
        if (!watchFor(c, kWatchInput)) return SendResult::kFailed;
    }
    return SendResult::kAll;
}

void EpollIo::onEvents(Connection* c, std::uint32_t events) {
    // One read to its limit last turn is reported again: it joins this
    // turn once, from the list to read again.
    if (isClosed(c) || (c->io & kReadAgain)) return;
    ready_.push_back({c, events});
}

void EpollIo::serveTurn(Engine& engine) {
    // Those accepted since the last turn are among the ones to read again;
    // read, they are watched at the turn's end if still open.
    firstReads_.swap(accepted_);
    takeReadAgain(engine);
    // Two phases: every ready socket is read before any request is
    // served, so that the handler's one file check of the turn comes
    // after all the input it answers.
    receiveAll(engine);
    serveAll(engine);
    watchFirstRead(engine);
}

// A connection closed in this turn is freed only at its end, after this.
void EpollIo::watchFirstRead(Engine& engine) {
    for (Connection* c : firstReads_) {
        if (isClosed(c)) continue;
        // A send that found its socket full put it in the set already.
        if (!control(epoll_, EPOLL_CTL_ADD, c->fd, kWatchInput, c) && errno != EEXIST) engine.failed(c);
    }
    firstReads_.clear();
}

// The connections left to read again from the last turn join this one.
void EpollIo::takeReadAgain(Engine& engine) {
    for (Connection* c : readAgain_) {
        c->io &= ~kReadAgain;
        if (isClosed(c))
            engine.release(c);
        else
            ready_.push_back({c, EPOLLIN});
    }
    readAgain_.clear();
}

// The turn's first phase: one read from each ready connection that may
// take input now, into arrivalBytes_; nothing is served.
void EpollIo::receiveAll(Engine& engine) {
    arrivalsUsed_ = 0;
    for (std::size_t i = 0; i < ready_.size(); ++i) {
        // Each read's kernel work pushes the connections of the turn out of
        // the cache: the next few are fetched while this one reads.
        if (i + kPrefetchAhead < ready_.size()) __builtin_prefetch(ready_[i + kPrefetchAhead].connection, 1);
        Ready& ready = ready_[i];
        Connection* c = ready.connection;
        if (isClosed(c) || c->out || !(ready.events & kInputEvents)) continue;
        if (kArrivalBytes - arrivalsUsed_ < kReadBytes) break;
        char* at = arrivalBytes_.get() + arrivalsUsed_;
        const std::size_t n = receive(engine, ready, at);
        if (n == 0) continue;
        if (isLingering(c)) {
            engine.received(c, std::string_view(at, n));  // dropped
            continue;
        }
        arrivals_.push_back({c, std::string_view(at, n)});
        arrivalsUsed_ += n;
        // Served in the second phase, so the pass over the ready ones
        // after it need not look at it again.
        ready.connection = nullptr;
    }
}

// The second: what the first phase read is served, then every ready
// connection moves as far as it goes.
void EpollIo::serveAll(Engine& engine) {
    for (std::size_t i = 0; i < arrivals_.size(); ++i) {
        if (i + kPrefetchAhead < arrivals_.size()) __builtin_prefetch(arrivals_[i + kPrefetchAhead].connection, 1);
        const Arrival& a = arrivals_[i];
        if (isClosed(a.connection)) continue;
        // A refusal for memory answered meanwhile keeps it behind its
        // output, as ever.
        engine.received(a.connection, a.bytes);
        engine.afterEvent();
    }
    arrivals_.clear();
    for (Ready& ready : ready_)
        if (ready.connection != nullptr && !isClosed(ready.connection)) moveOn(engine, ready);
    ready_.clear();
}

// Output first, as far as the socket takes it; then, with none left
// waiting, one read a turn (more waits for the next).
void EpollIo::moveOn(Engine& engine, Ready& ready) {
    Connection* c = ready.connection;
    if (c->out) engine.writable(c);
    if (!isClosed(c) && !c->out && (ready.events & kInputEvents) && !(c->io & kReadAgain)) {
        const std::size_t n = receive(engine, ready, buffer_);
        if (n > 0) engine.received(c, std::string_view(buffer_, n));
    }
    engine.afterEvent();
}

// One read of up to kReadBytes into `into`; returns the bytes read, 0 when
// there were none or the connection closed.
std::size_t EpollIo::receive(Engine& engine, Ready& ready, char* into) {
    Connection* c = ready.connection;
    // Served with the turn's file check only if read before it.
    if (!isLingering(c)) engine.freshInput();
    const ssize_t n = ::read(c->fd, into, kReadBytes);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            ready.events &= ~kInputEvents;
        else
            engine.failed(c);
        return 0;
    }
    if (n == 0) {
        ready.events &= ~kInputEvents;
        engine.peerEnded(c);  // no output waits here
        return 0;
    }
    if (std::size_t(n) < kReadBytes) {
        // A short read took all there was; with the peer's end seen
        // before it, that end is behind what was read.
        if (ready.events & (EPOLLRDHUP | EPOLLHUP)) c->peerClosed = true;
        ready.events &= ~kInputEvents;
    } else {
        // There may be more: read it next turn, after the others.
        c->io |= kReadAgain;
        readAgain_.push_back(c);
    }
    return std::size_t(n);
}

}  // namespace event::epoll
