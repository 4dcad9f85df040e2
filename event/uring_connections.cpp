#include "event/uring_connections.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace event::uring {

using httpd::ConnectionInput;

void Connections::adopt(int fd) {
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

void Connections::armReceive(Connection* c, bool multishot) {
    ring_.armReceive(c->fd, tagged(c, kReceive), multishot);
    c->receiving = true;
}

// c made progress: its place among the quiet and the bytes it holds.
void Connections::note(Connection* c) {
    if (c->closed || c->lingering) return;
    c->drainSeen = false;
    book_.update(c, heldFor(c), true);
}

void Connections::onReceive(Connection* c, const io_uring_cqe& cqe) {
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

void Connections::onInput(Connection* c, std::string_view bytes) {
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
bool Connections::serve(Connection* c, std::string_view arrival) {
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

void Connections::queueSend(Connection* c) {
    Output& out = *c->out;
    // An answer that ends the connection is written at once and the
    // sending side shut behind it, as where a write and a close follow
    // each other: sent through the ring, it would leave in the next
    // submission with the turn's other answers, and its FIN after all of
    // them, by which time the client has read it and closed first (its
    // port then waits out TIME_WAIT, and a new connection from it meets
    // this one still closing). A no-op stands in for the send's completion,
    // so that the connection goes on from there as after any send. What
    // the socket does not take at once goes through the ring as usual.
    if (c->input.closeAfterOutput()) {
        const ssize_t n = ::send(c->fd, out.bytes.data() + out.sent, out.bytes.size() - out.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) out.sent += std::size_t(n);
        if (out.sent == out.bytes.size()) {
            ::shutdown(c->fd, SHUT_WR);
            io_uring_sqe* sqe = ring_.next();
            io_uring_prep_nop(sqe);
            io_uring_sqe_set_data64(sqe, tagged(c, kSend));
            c->sending = true;
            return;
        }
    }
    io_uring_sqe* sqe = ring_.next();
    io_uring_prep_send(sqe, c->fd, out.bytes.data() + out.sent, out.bytes.size() - out.sent, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, tagged(c, kSend));
    c->sending = true;
}

void Connections::cancel(Connection* c, Op op) {
    io_uring_sqe* sqe = ring_.next();
    io_uring_prep_cancel64(sqe, tagged(c, op), 0);
    io_uring_sqe_set_data64(sqe, kIgnore);
}

void Connections::onSend(Connection* c, int result) {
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
void Connections::afterOutput(Connection* c) {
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

void Connections::startLinger(Connection* c) {
    ::shutdown(c->fd, SHUT_WR);
    book_.forget(c);
    c->input = ConnectionInput();
    if (c->peerClosed) return closeNow(c);
    c->lingering = true;
    lingering_.add(c);
    c->readStopped = false;
    if (!c->receiving) armReceive(c);
}

void Connections::expireLingering(Clock::time_point now) {
    lingering_.expire(now, [this](Connection* c) {
        if (c->closed)
            releaseIfDone(c);
        else
            closeNow(c);
    });
}

void Connections::closeNow(Connection* c) {
    if (c->closed) return;
    c->closed = true;
    book_.forget(c);
    if (c->receiving) cancel(c, kReceive);
    // A send to a client that does not read would wait for good. Its
    // output is the kernel's until the send ends: counted apart until then.
    if (c->sending) {
        cancel(c, kSend);
        if (c->out) book_.holdApart(static_cast<long long>(outputBytes(*c->out)));
    } else if (c->out) {
        giveBack(std::move(c->out));
    }
    // The descriptor goes now; the socket itself once the operations
    // that hold it have ended.
    ::close(c->fd);
    gate_.closed();
    c->input = ConnectionInput();
    releaseIfDone(c);
}

void Connections::releaseIfDone(Connection* c) {
    if (!c->closed || c->receiving || c->sending || c->inLingerQueue) return;
    if (c->out) {
        book_.holdApart(-static_cast<long long>(outputBytes(*c->out)));
        giveBack(std::move(c->out));
    }
    --live_;
    delete c;
}

void Connections::makeRoom(std::size_t n) {
    makeRoomIn(book_, n, [this](Connection* c) { shedQuietly(c); });
}

// The sending side is shut first, so that the client reads a clean end,
// not a reset.
void Connections::shedQuietly(Connection* c) {
    ::shutdown(c->fd, SHUT_WR);
    closeNow(c);
}

void Connections::keepWithinBudget() {
    book_.keepWithinBudget(heldFor<Connection>, [this](Connection* c) { shed(c); });
}

void Connections::shed(Connection* c) {
    if (shedForMemory(c) == MemoryShed::kDropOutput) return closeNow(c);
    std::unique_ptr<Output> out = takeOutput();
    c->input.refuseTooLarge(out->bytes);
    c->out = std::move(out);
    queueSend(c);
    note(c);
}

void Connections::drainIdle() {
    book_.forEach([this](Connection* c) {
        if (!isQuiet(c)) return;
        if (c->drainSeen)
            startLinger(c);
        else
            c->drainSeen = true;
    });
}

// Output buffers are reused, so a request allocates nothing once they have
// grown; those kept are counted as held (in the book once a turn), and one
// that grew for a large batch is let go.
std::unique_ptr<Output> Connections::takeOutput() {
    if (spareOutputs_.empty()) return std::make_unique<Output>();
    std::unique_ptr<Output> out = std::move(spareOutputs_.back());
    spareOutputs_.pop_back();
    spareBytes_ -= outputBytes(*out);
    return out;
}

void Connections::giveBack(std::unique_ptr<Output> out) {
    // As many as answers are in flight at once, but few large ones.
    const std::size_t capacity = out->bytes.capacity();
    if (capacity > 2 * kMaxKeptWhileWritingBytes || spareOutputs_.size() >= kSpareOutputs ||
        (capacity > kSmallOutputBytes && spareOutputs_.size() >= kLargeSpareOutputs))
        return;
    out->bytes.clear();
    out->sent = 0;
    spareBytes_ += outputBytes(*out);
    spareOutputs_.push_back(std::move(out));
}

}  // namespace event::uring
