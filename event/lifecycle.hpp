// The connection rules both event loops follow, whichever kernel interface
// moves the bytes. A connection holds its descriptor and, only while
// needed, a ConnectionInput's kept bytes and the output its socket has not
// taken; no input is served while output waits. The actions are written
// once, in ConnectionEngine (connection_engine.hpp); a backend keeps only
// how it reads, writes and closes. What a connection does next is decided
// here.
//
// States (a connection is in one at a time, State below):
//   fresh      accepted, nothing received yet
//   idle       kept alive: nothing begun, no output
//   reading    a request begun: kept input, no output
//   writing    output the socket has not taken; input that comes is kept
//              behind it (past kMaxKeptWhileWritingBytes, reading stops)
//   lingering  the sending side shut; input is read and dropped for
//              kLingerTime, so that the client can finish sending and
//              read the answer instead of a reset
//   closed     the descriptor closed; freed once the kernel interface
//              names it no more
//
// What each event does:
//   event                fresh, idle     reading         writing         lingering
//   input                served: answers are written, any not taken ->
//                        writing; an unfinished request -> reading
//                                                        kept            dropped
//   output all written   -               -               servesKeptFirst, then decideAfterOutput
//   the peer's end       closed          closed          what is kept is closed
//                                                        served, then
//                                                        closed
//   a receive or send    closed          closed          closed          closed
//   error
//   no room to accept    idle: closed    dripping: closed stays          -
//                        after the       first of all;
//                        dripping;       else closed when
//                        fresh: as       quiet for
//                        reading         kQuietEnoughToClose (closableForRoom)
//   over the memory      -               431, then       output dropped, -
//   budget                               lingering       closed (shedForMemory)
//   stop                 quiet through   answered; the last answer says
//                        a whole turn:   "Connection: close"             -
//                        lingering
//                        once no loop accepts
//   linger over          -               -               -               closed
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace event {

enum class State : std::uint8_t { kFresh, kIdle, kReading, kWriting, kLingering, kClosed };

// The moves the table above makes: a connection is served (fresh, idle,
// reading and writing go to any of idle, reading and writing), lingers once
// an answer ends it or a stop drains it quiet, and closes from anywhere; a
// lingering one only closes, and a closed one stays so. Staying is no move.
constexpr bool canMove(State from, State to) {
    if (from == to) return true;
    switch (to) {
        case State::kFresh: return false;
        case State::kIdle:
        case State::kReading:
        case State::kWriting: return from != State::kLingering && from != State::kClosed;
        case State::kLingering: return from == State::kFresh || from == State::kIdle || from == State::kWriting;
        case State::kClosed: return true;
    }
    return false;
}

inline constexpr auto kLingerTime = std::chrono::seconds(1);

// Input a connection keeps while its output waits; beyond this much the
// loop stops reading it until the output is gone.
inline constexpr std::size_t kMaxKeptWhileWritingBytes = 64 * 1024;

// Output of one connection that its socket has not taken yet; a connection
// holds one only while it waits.
struct Output {
    std::string bytes;
    std::size_t sent = 0;  // bytes the socket took
};

// The memory an output holds, with its spare room.
inline std::size_t outputBytes(const Output& out) { return sizeof(Output) + out.bytes.capacity(); }

// What a connection of either loop holds for its client: kept input and
// output not taken, with their spare room. Connection has input (a
// ConnectionInput) and out (a std::unique_ptr<Output>).
template <class Connection>
std::size_t heldFor(const Connection* c) {
    return c->input.heldBytes() + (c->out ? outputBytes(*c->out) : 0);
}

// Nothing begun and nothing to send: idle, or not spoken yet.
template <class Connection>
bool isQuiet(const Connection* c) {
    return !c->out && c->input.heldBytes() == 0;
}

// Connections whose sending side is shut, reading and dropping input until
// their linger is over. Every linger is as long, so deadlines come in the
// order connections were added. Connection has a bool inLingerQueue.
template <class Connection>
class LingerQueue {
public:
    using Clock = std::chrono::steady_clock;

    void add(Connection* c) {
        c->inLingerQueue = true;
        entries_.emplace_back(c, Clock::now() + kLingerTime);
    }
    // When the first linger ends; Clock::time_point::max() when none waits.
    Clock::time_point nextDeadline() const {
        return entries_.empty() ? Clock::time_point::max() : entries_.front().second;
    }
    // Takes out the connections whose linger is over at `now`, passing each
    // to over(c) with inLingerQueue cleared.
    template <class Over>
    void expire(Clock::time_point now, Over&& over) {
        while (!entries_.empty() && entries_.front().second <= now) {
            Connection* c = entries_.front().first;
            entries_.pop_front();
            c->inLingerQueue = false;
            over(c);
        }
    }

private:
    std::deque<std::pair<Connection*, Clock::time_point>> entries_;
};

// A connection with a request begun is closed for room only once it has
// been quiet this long.
inline constexpr auto kQuietEnoughToClose = std::chrono::milliseconds(500);

// After all output is written, in this order: input kept behind the
// output is served first, unless the answer ends the connection; then
// (what serving it left written too) decideAfterOutput says the rest.
template <class Connection>
bool servesKeptFirst(const Connection* c) {
    return c->input.keptBytes() > 0 && !c->input.closeAfterOutput();
}

enum class AfterOutput {
    kGoOn,      // idle or reading: wait for input
    kCloseNow,  // nothing to linger for: the client is done sending
    kLinger,    // the answer ended the connection
};
// Connection has input and a bool peerClosed (the peer's end is behind
// what was read).
template <class Connection>
AfterOutput decideAfterOutput(const Connection* c) {
    if (c->input.closesAsAsked()) return AfterOutput::kCloseNow;
    if (c->input.closeAfterOutput()) return AfterOutput::kLinger;
    if (c->peerClosed) return AfterOutput::kCloseNow;
    return AfterOutput::kGoOn;
}

// A request that has been arriving this long is far slower than any
// client that means to finish it (a head takes milliseconds): one that
// drips a byte at a time to hold its place. When room is needed, such
// connections go before any other, the longest first, even while they
// still send; while there is room, nothing is closed.
inline constexpr auto kDrippingAfter = std::chrono::seconds(2);

template <class Connection>
bool isDripping(const Connection* c, std::chrono::steady_clock::time_point now) {
    return !c->out && c->input.unfinishedSince() <= now - kDrippingAfter;
}

// Closing a connection for room: one with output waiting is never closed
// (its client is reading an answer); dripping ones go first, then idle
// ones, then those quiet for kQuietEnoughToClose (ConnectionBook::makeRoom).
template <class Connection>
bool closableForRoom(const Connection* c) {
    return !c->out;
}

// Closes up to n of book's connections (a ConnectionBook) for room, in
// the order above: close(c) must take c out of the book.
template <class Book, class Close>
void makeRoomIn(Book& book, std::size_t n, Close&& close) {
    const auto now = std::chrono::steady_clock::now();
    book.makeRoom(
        n, kQuietEnoughToClose, [now](const auto* c) { return isDripping(c, now); },
        [](const auto* c) { return c->input.unfinishedSince(); }, [](const auto* c) { return closableForRoom(c); },
        close);
}

enum class MemoryShed {
    kRefuse,      // an unfinished request: answered 431, then it lingers
    kDropOutput,  // output not taken: dropped with its connection
};
template <class Connection>
MemoryShed shedForMemory(const Connection* c) {
    return c->out ? MemoryShed::kDropOutput : MemoryShed::kRefuse;
}

}  // namespace event
