#include "event/uring_io.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "event/connection_engine.hpp"

namespace event::uring {

bool UringIo::start(Connection* c) {
    // A new client has mostly sent its request already: one receive
    // takes it at once, where a multishot one would also be left
    // waiting on the socket, to be cancelled if the answer closes.
    armReceive(c, false);
    return true;
}

void UringIo::armReceive(Connection* c, bool multishot) {
    ring_.armReceive(c->fd, tagged(c, kReceive), multishot);
    c->io |= kReceiving;
}

void UringIo::cancel(Connection* c, Op op) {
    io_uring_sqe* sqe = ring_.next();
    io_uring_prep_cancel64(sqe, tagged(c, op), 0);
    io_uring_sqe_set_data64(sqe, kIgnore);
}

SendResult UringIo::send(Connection* c) {
    Output& out = *c->out;
    const std::string_view bytes = toSend(out);
    // An answer that ends the connection is written at once, and the
    // engine closes or lingers behind it at once, as where a write and a
    // close follow each other: sent through the ring, it would leave in the
    // next submission with the turn's other answers, and its FIN after all
    // of them, by which time the client has read it and closed first (its
    // port then waits out TIME_WAIT, and a new connection from it meets
    // this one still closing). What the socket does not take at once goes
    // through the ring as usual.
    if (c->input.closeAfterOutput()) {
        const ssize_t n =
            ::send(c->fd, bytes.data() + out.sent, bytes.size() - out.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) out.sent += std::size_t(n);
        if (out.sent == bytes.size()) return SendResult::kAll;
    }
    io_uring_sqe* sqe = ring_.next();
    io_uring_prep_send(sqe, c->fd, bytes.data() + out.sent, bytes.size() - out.sent, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, tagged(c, kSend));
    return SendResult::kPending;
}

void UringIo::pauseReading(Connection* c) {
    if (!(c->io & kReceiving) || (c->io & kReadStopped)) return;
    c->io |= kReadStopped;
    cancel(c, kReceive);
}

void UringIo::resumeReading(Connection* c) {
    if (!(c->io & kReadStopped)) return;
    c->io &= ~kReadStopped;
    if (!(c->io & kReceiving)) armReceive(c);
}

void UringIo::lingerReading(Connection* c) {
    c->io &= ~kReadStopped;
    if (!(c->io & kReceiving)) armReceive(c);
}

bool UringIo::close(Connection* c) {
    if (c->io & kReceiving) cancel(c, kReceive);
    const bool sending = c->out != nullptr;
    if (sending) cancel(c, kSend);
    // A receive or send queued in this turn goes to the kernel before the
    // descriptor closes: after, its number may be a new connection's, which
    // would get this one's answer, or lose its request to it.
    if (ring_.queuedFor(c->fd)) io_uring_submit(&ring_.ring);
    return sending;
}

void UringIo::onReceive(Engine& engine, Connection* c, const io_uring_cqe& cqe) {
    if (!(cqe.flags & IORING_CQE_F_MORE)) c->io &= ~kReceiving;
    const int result = cqe.res;
    const bool closedBefore = isClosed(c);
    if (result > 0) {
        const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
        if (!closedBefore) engine.received(c, ring_.bytes(id, result));
        ring_.giveBack(id);
    }
    if (closedBefore) return engine.release(c);
    // Closed by what came: freed there, if nothing names it.
    if (isClosed(c)) return;
    if (result == 0) return engine.peerEnded(c);
    if (result == -ENOBUFS) ring_.provideMore();
    if (result < 0 && result != -ENOBUFS && result != -ECANCELED) return engine.failed(c);
    // Out of buffers, a single receive done, or a multishot one the
    // kernel ended: go on, unless the answer under way closes (a
    // linger receives again for itself).
    if (!(c->io & (kReceiving | kReadStopped)) && !c->input.closeAfterOutput()) armReceive(c);
}

bool UringIo::complete(Engine& engine, const io_uring_cqe& cqe) {
    const std::uint64_t data = io_uring_cqe_get_data64(&cqe);
    switch (static_cast<Op>(data & kOpMask)) {
        case kReceive:
            onReceive(engine, connectionOf(data), cqe);
            return true;
        case kSend:
            engine.sent(connectionOf(data), cqe.res);
            return true;
        default: return false;
    }
}

}  // namespace event::uring
