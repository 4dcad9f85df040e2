#include "event/epoll_connections.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "event/answer_reserve.hpp"
#include "event/loop.hpp"

namespace event::epoll {

using httpd::ConnectionInput;

namespace {

bool control(int epoll, int op, int fd, std::uint32_t events, void* data) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = data;
    return ::epoll_ctl(epoll, op, fd, &event) == 0;
}

}  // namespace

bool watch(int epoll, int fd, void* data) {
    return control(epoll, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, data);
}

void Connections::adopt(int fd) {
    // TCP_NODELAY comes with the socket, from the listener.
    Connection* c = new Connection(fd);
    if (!control(epoll_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP, c)) {
        ::close(fd);
        gate_.closed();
        delete c;
        return;
    }
    ++live_;
    // Counted as a request begun, not as idle: a client that has not
    // spoken yet is not a kept-alive one to close first.
    book_.update(c, 1, true);
}

void Connections::onEvents(Connection* c, std::uint32_t events) {
    if (c->closed) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
    if (events & (EPOLLRDHUP | EPOLLHUP)) c->halfClosed = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->writable = true;
    // One read to its limit last turn is reported again: it joins this
    // turn once, from the list to read again.
    if (!c->queued) ready_.push_back(c);
}

void Connections::watchFor(Connection* c, std::uint32_t events) {
    // Watched for the wrong thing, it would either never go on or wake
    // every turn.
    if (!control(epoll_, EPOLL_CTL_MOD, c->fd, events, c)) closeNow(c);
}

void Connections::serveTurn() {
    takeAgain();
    // Two phases: every ready socket is read before any request is
    // served, so that the handler's one file check of the turn comes
    // after all the input it answers.
    receiveAll();
    serveAll();
}

// The connections left to read again from the last turn join this one.
void Connections::takeAgain() {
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
void Connections::receiveAll() {
    arrivalsUsed_ = 0;
    for (std::size_t i = 0; i < ready_.size(); ++i) {
        // Each read's kernel work pushes the connections of the turn out of
        // the cache: the next few are fetched while this one reads.
        if (i + kPrefetchAhead < ready_.size()) __builtin_prefetch(ready_[i + kPrefetchAhead], 1);
        Connection* c = ready_[i];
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
        // Served and moved on in the second phase, so the pass over the
        // ready ones after it need not look at it again.
        ready_[i] = nullptr;
    }
}

// The second: what the first phase read is served, then every ready
// connection moves as far as it goes.
void Connections::serveAll() {
    for (std::size_t i = 0; i < arrivals_.size(); ++i) {
        if (i + kPrefetchAhead < arrivals_.size()) __builtin_prefetch(arrivals_[i + kPrefetchAhead].connection, 1);
        const Arrival& a = arrivals_[i];
        Connection* c = a.connection;
        if (c->closed || c->lingering) continue;
        if (c->out) {
            // A refusal for memory was answered meanwhile: input waits
            // behind its output, as ever, and the output goes on.
            c->input.keep(a.bytes);
            step(c);
            continue;
        }
        std::string& out = output_;
        out.clear();
        c->input.serve(a.bytes, out);
        if (answer(c, out)) step(c);
        if (!c->closed && !c->lingering) book_.update(c, heldFor(c), true);
        settleAnswers();
        // At once, so that no turn can take the process far over.
        if (book_.overBudget()) keepWithinBudget();
    }
    arrivals_.clear();
    for (Connection* c : ready_)
        if (c != nullptr && !c->closed) step(c);
    ready_.clear();
}

// Moves c's bytes as far as they go without blocking: output first, and
// input only once no output waits. Then notes where c stands.
void Connections::step(Connection* c) {
    bool moved = false;
    while (!c->closed) {
        if (c->out) {
            if (!c->writable) break;
            const std::size_t before = c->out->sent;
            const bool all = write(c, c->out->bytes, c->out->sent);
            moved = moved || all || (c->out && c->out->sent != before);
            if (!all) break;
            c->out.reset();
            watchFor(c, EPOLLIN | EPOLLRDHUP);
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
    settleAnswers();
    // At once, so that no turn can take the process far over.
    if (book_.overBudget()) keepWithinBudget();
}

// One read of up to kReadBytes into into; returns the bytes read, 0 when
// there were none or the connection closed.
std::size_t Connections::receive(Connection* c, char* into) {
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

// One read; serves what came and writes the answers. Returns whether step
// should go on.
bool Connections::readOnce(Connection* c) {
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
bool Connections::write(Connection* c, std::string& bytes, std::size_t sent) {
    while (sent < bytes.size()) {
        const ssize_t w = ::send(c->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c->writable = false;
                if (c->out) {
                    c->out->sent = sent;
                    return false;
                }
                // Moved, not copied: a long path's 301 is megabytes.
                c->out = std::make_unique<Output>(Output{std::move(bytes), sent});
                watchFor(c, EPOLLOUT);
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
bool Connections::answer(Connection* c, std::string& out) {
    if (!out.empty() && !write(c, out)) return false;
    return afterOutput(c);
}

// All output written: serve what was kept meanwhile, close, or go on
// (lifecycle.hpp). Returns whether step should go on.
bool Connections::afterOutput(Connection* c) {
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

void Connections::startLinger(Connection* c) {
    ::shutdown(c->fd, SHUT_WR);
    book_.forget(c);
    c->input = ConnectionInput();
    if (c->peerClosed) return closeNow(c);
    c->lingering = true;
    lingering_.add(c);
}

void Connections::expireLingering(Clock::time_point now) {
    lingering_.expire(now, [this](Connection* c) {
        if (c->closed)
            release(c);
        else
            closeNow(c);
    });
}

void Connections::closeNow(Connection* c) {
    if (c->closed) return;
    c->closed = true;
    book_.forget(c);
    ::close(c->fd);
    gate_.closed();
    c->input = ConnectionInput();
    c->out.reset();
    release(c);
}

// Freed at the end of the turn: events of this turn may still name it.
void Connections::release(Connection* c) {
    if (c->closed && !c->inLingerQueue && !c->queued) doomed_.push_back(c);
}

void Connections::endTurn() {
    for (Connection* c : doomed_) delete c;
    live_ -= doomed_.size();
    doomed_.clear();
    if (output_.capacity() > 4 * kReadBytes) std::string().swap(output_);
}

void Connections::makeRoom(std::size_t n) {
    makeRoomIn(book_, n, [this](Connection* c) { shedQuietly(c); });
}

// The sending side is shut first, so that the client reads a clean end,
// not a reset.
void Connections::shedQuietly(Connection* c) {
    ::shutdown(c->fd, SHUT_WR);
    while (::read(c->fd, buffer_, kReadBytes) > 0) {
    }
    closeNow(c);
}

void Connections::keepWithinBudget() {
    book_.keepWithinBudget(heldFor<Connection>, [this](Connection* c) { shed(c); });
}

void Connections::shed(Connection* c) {
    if (shedForMemory(c) == MemoryShed::kDropOutput) return closeNow(c);
    std::string& out = output_;
    out.clear();
    c->input.refuseTooLarge(out);
    answer(c, out);
    if (!c->closed && !c->lingering) book_.update(c, heldFor(c), true);
}

void Connections::drainIdle() {
    book_.forEach([this](Connection* c) {
        // One queued has input still to read, next turn.
        if (!isQuiet(c) || c->queued) return;
        c->readable = true;
        step(c);
        if (!c->closed && !c->lingering && isQuiet(c)) startLinger(c);
    });
}

}  // namespace event::epoll
