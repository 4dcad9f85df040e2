// The lifecycle of one loop's connections (lifecycle.hpp), written once for
// both kernel interfaces: what is done with the bytes that arrive, with
// output once it is written, with the peer's end and with errors; lingering,
// closing, freeing, making room, keeping within the memory budget and
// draining on a stop. A backend (Io) moves the bytes and tells the engine
// what happened; the engine tells the backend what to do next.
//
// Io has, for a connection c of its own:
//   bool start(c)            watch or read a connection just accepted;
//                            false: it cannot be served (it is closed)
//   SendResult send(c)       hand toSend(*c->out) from c->out->sent on to
//                            the socket:
//                            kAll when the socket took it all now, kPending
//                            when it will tell (sent(c, result)) or wait for
//                            room to write (writable(c)), kFailed
//   void pauseReading(c)     input kept behind output is too much: stop
//   void resumeReading(c)    the output is gone: read again if stopped
//   void lingerReading(c)    lingering: read (and drop) until the linger ends
//   bool close(c)            before the descriptor closes: whether the
//                            kernel still holds c->out (a send in flight),
//                            which is then kept until sent(c, ...) says
//   bool busy(c)             whether the backend may still name c (an
//                            operation in flight, a list of its own), so
//                            that c may not be freed yet
// and moves Connection::io alone. One loop thread only.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "event/acceptor.hpp"
#include "event/answer_reserve.hpp"
#include "http/serve_context.hpp"
#include "event/connection.hpp"
#include "event/connection_book.hpp"
#include "event/lifecycle.hpp"
#include "event/loop_watch.hpp"
#include "event/memory_budget.hpp"

namespace event {

template <class Io>
class ConnectionEngine {
public:
    using Clock = std::chrono::steady_clock;

    // gate counts the connections' descriptors, as loop `loop`'s; memory
    // is every loop's; once *answersClose is true (a stop), every answer
    // ends its connection.
    ConnectionEngine(Io& io, AcceptGate& gate, ClientMemory& memory,
                     const std::atomic<bool>* answersClose = nullptr, std::size_t loop = 0)
        : io_(io), gate_(gate), loop_(loop), book_(memory), answers_(memory),
          context_(&AnswerReserve::take, &answers_, &ConnectionEngine::roomForFile, this, answersClose) {
        // Every output is sent through toSend.
        context_.shareKeptAnswers();
    }
    // Requests go to router from now on; nullptr: the default router.
    void routeWith(const httpd::Router* router) { context_.routeWith(router); }
    // What it holds now, for a watcher.
    void showIn(LoopWatch& watch) const {
        const std::size_t idle = book_.idleCount();
        const std::size_t busy = book_.busyCount();
        watch.holds(idle, busy, live_ > idle + busy ? live_ - idle - busy : 0);
    }

    // What the backend still names must have ended first (closeAll, then
    // turns until live() is 0).
    ~ConnectionEngine() {
        closeAll();
        endTurn();
    }
    ConnectionEngine(const ConnectionEngine&) = delete;
    ConnectionEngine& operator=(const ConnectionEngine&) = delete;

    // A connection accepted; closed at once if the backend cannot take it
    // (then nullptr).
    Connection* adopt(int fd) {
        if (fd < 0) return nullptr;
        // TCP_NODELAY comes with the socket, from the listener.
        Connection* c = new Connection(fd);
        if (!io_.start(c)) {
            ::close(fd);
            gate_.closed(loop_);
            delete c;
            return nullptr;
        }
        ++live_;
        // Counted as a request begun, not as idle: a client that has not
        // spoken yet is not a kept-alive one to close first.
        book_.update(c, 1, true);
        return c;
    }

    // Bytes that arrived for c, in the order they came.
    void received(Connection* c, std::string_view bytes) {
        switch (stateOf(c)) {
            case State::kClosed: return;
            case State::kLingering:
                if (c->peerClosed) closeNow(c);
                return;
            case State::kWriting:
                c->input.keep(bytes);
                if (c->input.keptBytes() > kMaxKeptWhileWritingBytes) io_.pauseReading(c);
                return noteProgress(c);
            default: break;
        }
        if (serveInto(c, bytes)) return flush(c);
        decideNext(c);
    }

    // The peer's end is behind everything c received.
    void peerEnded(Connection* c) {
        if (isClosed(c)) return;
        c->peerClosed = true;
        // With output waiting, what is kept is served first.
        if (!c->out) return closeNow(c);
        noteProgress(c);
    }

    // A receive failed for good.
    void failed(Connection* c) { closeNow(c); }

    // For a backend that tells when its send ends: the socket took result
    // bytes of c->out, or the send failed (result < 0).
    void sent(Connection* c, int result) {
        if (isClosed(c)) {
            // The kernel is done with the output it was holding.
            book_.holdUnlisted(-static_cast<long long>(outputBytes(*c->out)));
            giveBack(std::move(c->out));
            return release(c);
        }
        if (result < 0) {
            giveBack(std::move(c->out));
            return closeNow(c);
        }
        c->out->sent += std::size_t(result);
        if (c->out->sent < toSend(*c->out).size()) return flush(c);
        giveBack(std::move(c->out));
        if (afterOutput(c)) flush(c);
    }

    // For a backend that waits for room to write: there is some for c.
    void writable(Connection* c) {
        if (c->out && !isClosed(c)) flush(c);
    }

    // A backend's operation on a closed c ended: freed once nothing
    // names it.
    void release(Connection* c) {
        if (!isClosed(c) || io_.busy(c) || c->inLingerQueue) return;
        toFree_.push_back(c);
    }

    // After each event: what large answers took is counted where it is
    // held, and the process is kept within its budget at once, so that no
    // turn can take it far over.
    void afterEvent() {
        answers_.returnTakes();
        if (book_.overBudget()) keepWithinBudget();
    }

    // Before input that came after the last call is served (see
    // httpd::ServeContext::freshInput).
    void freshInput() { context_.freshInput(); }

    // The time for this turn's bookkeeping; once a turn, first.
    void tick(Clock::time_point now) {
        now_ = now;
        book_.tick(now);
        if (spareBytes_ != spareCounted_) {
            book_.holdUnlisted(static_cast<long long>(spareBytes_) - static_cast<long long>(spareCounted_));
            spareCounted_ = spareBytes_;
        }
    }

    // Closes those whose linger is over at now.
    void expireLingering(Clock::time_point now) {
        lingering_.expire(now, [this](Connection* c) {
            if (isClosed(c))
                release(c);
            else
                closeNow(c);
        });
    }

    // Closes up to n connections to free their descriptors: those that
    // have lingered long enough first (LingerQueue::giveWay), then in the
    // order makeRoomIn gives, each with a clean end.
    void makeRoom(std::size_t n) {
        const std::size_t freed = lingering_.giveWay(n, now_, [this](Connection* c) {
            if (isClosed(c)) {
                release(c);
                return false;
            }
            shedQuietly(c);
            return true;
        });
        makeRoomIn(book_, n - freed, now_, [this](Connection* c) { shedQuietly(c); });
    }

    // Over the memory budget, lets go of the spare output buffers, then
    // sheds as shedForMemory says; never the connection being served.
    void keepWithinBudget() {
        if (!book_.overBudget()) return;
        if (spareCounted_ != 0) {
            spareOutputs_.clear();
            book_.holdUnlisted(-static_cast<long long>(spareCounted_));
            spareBytes_ = spareCounted_ = 0;
        }
        book_.keepWithinBudget(heldFor<Connection>, [this](Connection* c) { shed(c); });
    }

    // How the other loops are asked to look at the budget at once, for
    // the file's room (httpd::ServeContext::makeRoomForFile).
    void wakeOthersBy(void (*wake)(void* owner), void* owner) {
        wakeOthers_ = wake;
        wakeOwner_ = owner;
    }

    // Stopping: a quiet connection has had one more turn to bring what its
    // client sent (any that came is served, and its answer ends it); still
    // quiet, it lingers as refusals do. Each turn once draining may begin.
    void drainIdle() {
        book_.forEach([this](Connection* c) {
            if (!isQuiet(c)) return;
            if (c->drainSeen)
                startLinger(c);
            else
                c->drainSeen = true;
        });
    }

    // Closes every connection, lingering ones too: for a loop's end.
    void closeAll() {
        book_.forEach([this](Connection* c) { closeNow(c); });
        expireLingering(Clock::time_point::max());
    }

    // Last in a turn: frees the connections closed in it that nothing
    // names any more.
    void endTurn() {
        for (Connection* c : toFree_) delete c;
        live_ -= toFree_.size();
        toFree_.clear();
    }

    // When the loop must look again without an event: the first linger's
    // end, the next trim.
    Clock::time_point nextDeadline() const { return std::min(lingering_.nextDeadline(), book_.trimAt()); }
    bool trimDue(Clock::time_point now) { return book_.trimDue(now); }
    // Connections not yet freed.
    std::size_t live() const { return live_; }

private:
    // c made progress: its state, its place among the quiet and the bytes
    // it holds.
    void noteProgress(Connection* c) {
        if (isClosed(c) || isLingering(c)) return;
        moveTo(c, c->out ? State::kWriting : c->input.heldBytes() > 0 ? State::kReading : State::kIdle);
        c->drainSeen = false;
        book_.update(c, heldFor(c), true);
    }

    // Serves what is kept and arrival; returns whether answers now wait
    // in c->out.
    bool serveInto(Connection* c, std::string_view arrival) {
        std::unique_ptr<Output> out = takeOutput();
        serving_ = c;
        c->input.serve(arrival, out->bytes, context_);
        serving_ = nullptr;
        out->shared = context_.takeSharedAnswers();
        if (out->bytes.empty() && !out->shared.run) {
            giveBack(std::move(out));
            return false;
        }
        c->out = std::move(out);
        return true;
    }

    // Hands c->out to the socket, and what serving kept input adds once it
    // is all taken, until the socket takes no more now or nothing is left.
    void flush(Connection* c) {
        for (;;) {
            moveTo(c, State::kWriting);
            switch (io_.send(c)) {
                case SendResult::kPending: return noteProgress(c);
                case SendResult::kFailed:
                    giveBack(std::move(c->out));
                    return closeNow(c);
                case SendResult::kAll: break;
            }
            giveBack(std::move(c->out));
            if (!afterOutput(c)) return;
        }
    }

    // All output written: what was kept meanwhile is served first, unless
    // the answer ends the connection; returns whether that left output.
    bool afterOutput(Connection* c) {
        if (servesKeptFirst(c) && serveInto(c, {})) return true;
        decideNext(c);
        return false;
    }

    // Nothing to send: close, linger or go on (decideAfterOutput).
    void decideNext(Connection* c) {
        switch (decideAfterOutput(c)) {
            case AfterOutput::kCloseNow: return closeNow(c);
            case AfterOutput::kLinger: return startLinger(c);
            case AfterOutput::kGoOn: break;
        }
        io_.resumeReading(c);
        noteProgress(c);
    }

    void startLinger(Connection* c) {
        ::shutdown(c->fd, SHUT_WR);
        book_.forget(c);
        c->input = httpd::ConnectionInput();
        if (c->peerClosed) return closeNow(c);
        moveTo(c, State::kLingering);
        lingering_.add(c);
        io_.lingerReading(c);
    }

    void closeNow(Connection* c) {
        if (isClosed(c)) return;
        moveTo(c, State::kClosed);
        book_.forget(c);
        // A send to a client that does not read would wait for good. Its
        // output is the kernel's until the send ends: counted apart until
        // then.
        if (io_.close(c))
            book_.holdUnlisted(static_cast<long long>(outputBytes(*c->out)));
        else if (c->out)
            giveBack(std::move(c->out));
        // The descriptor goes now; the connection once nothing names it.
        ::close(c->fd);
        gate_.closed(loop_);
        c->input = httpd::ConnectionInput();
        release(c);
    }

    // For room: the sending side is shut and what the client sent is read
    // first, so that it reads a clean end, not a reset (unread input at a
    // close makes one).
    void shedQuietly(Connection* c) {
        ::shutdown(c->fd, SHUT_WR);
        char unread[4096];
        while (::recv(c->fd, unread, sizeof unread, MSG_DONTWAIT) > 0) {
        }
        closeNow(c);
    }

    void shed(Connection* c) {
        // Its input is being served: the handler that needs the room waits
        // on it.
        if (c == serving_) return;
        if (shedForMemory(c) == MemoryShed::kDropOutput) return closeNow(c);
        std::unique_ptr<Output> out = takeOutput();
        c->input.refuseTooLarge(out->bytes);
        c->out = std::move(out);
        flush(c);
    }

    static void roomForFile(void* owner) {
        auto* self = static_cast<ConnectionEngine*>(owner);
        self->keepWithinBudget();
        if (self->wakeOthers_ != nullptr) self->wakeOthers_(self->wakeOwner_);
    }

    // Output buffers are reused, so a request allocates nothing once they
    // have grown; those kept are counted as held (in the book once a turn),
    // and one that grew for a large batch is let go. One taken is for an
    // answer handed to the socket this turn.
    std::unique_ptr<Output> takeOutput() {
        std::unique_ptr<Output> out;
        if (spareOutputs_.empty()) {
            out = std::make_unique<Output>();
        } else {
            out = std::move(spareOutputs_.back());
            spareOutputs_.pop_back();
            spareBytes_ -= outputBytes(*out);
        }
        out->since = now_;
        return out;
    }

    void giveBack(std::unique_ptr<Output> out) {
        // As many as answers are in flight at once; fewer the larger they
        // are, so that what the spares can hold stays bounded.
        const std::size_t capacity = out->bytes.capacity();
        const std::size_t kept = spareOutputs_.size();
        if (capacity > 2 * kMaxKeptWhileWritingBytes || kept >= kSpareOutputs ||
            (capacity > kSmallOutputBytes && kept >= kBatchSpareOutputs) ||
            (capacity > kBatchOutputBytes && kept >= kLargeSpareOutputs))
            return;
        out->bytes.clear();
        out->shared = {};
        out->sent = 0;
        spareBytes_ += outputBytes(*out);
        spareOutputs_.push_back(std::move(out));
    }

    // Spare output buffers kept for the next answers: enough for every
    // connection of a busy loop to have an answer in flight (a buffer freed
    // and made again for each answer costs more than the answer); of them,
    // enough for the connections of a loop that pipeline to each have the
    // answers to a write of requests in flight (16 answers are 8 KB, in a
    // buffer grown to 16 KB), and a few that grew larger. At most about
    // 16 MB + 4 MB + 4 MB a loop, all let go first over the budget.
    static constexpr std::size_t kSpareOutputs = 4096;
    static constexpr std::size_t kSmallOutputBytes = 4 * 1024;
    static constexpr std::size_t kBatchSpareOutputs = 256;
    static constexpr std::size_t kBatchOutputBytes = 16 * 1024;
    static constexpr std::size_t kLargeSpareOutputs = 32;

    Io& io_;
    AcceptGate& gate_;
    const std::size_t loop_;
    ConnectionBook<Connection> book_;
    LingerQueue<Connection> lingering_;
    AnswerReserve answers_;
    httpd::ServeContext context_;
    std::vector<std::unique_ptr<Output>> spareOutputs_;
    std::size_t spareBytes_ = 0;    // what the spares hold
    std::size_t spareCounted_ = 0;  // of it, in the book
    std::vector<Connection*> toFree_;  // closed, nothing names them: freed at the turn's end
    Clock::time_point now_ = Clock::now();  // this turn's, from tick
    Connection* serving_ = nullptr;         // its input being served now
    void (*wakeOthers_)(void*) = nullptr;
    void* wakeOwner_ = nullptr;
    std::size_t live_ = 0;
};

}  // namespace event
