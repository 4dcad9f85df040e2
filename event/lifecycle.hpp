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
//   no room to accept    closed in the order placeForRoom gives, after   closed, the
//                        any lingering: output waiting longest,          oldest first,
//                        slowest input, idle, quiet                      once lingering
//                                                                        kLingerBeforeRoom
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/kept_answer.hpp"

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
// A linger gives way to a connection that waits for room once it has
// lasted this long: many round trips for what the client sent before our
// end of file to have come, and short enough that clients that take their
// answers and never close cannot hold every place, each for a linger.
inline constexpr auto kLingerBeforeRoom = std::chrono::milliseconds(100);

// Input a connection keeps while its output waits; beyond this much the
// loop stops reading it until the output is gone.
inline constexpr std::size_t kMaxKeptWhileWritingBytes = 64 * 1024;

// Output of one connection that its socket has not taken yet; a connection
// holds one only while it waits.
struct Output {
    std::string bytes;
    // In place of bytes, which are then empty: answers sent from the
    // loop's shared run of its kept answer.
    httpd::SharedAnswers shared;
    std::size_t sent = 0;  // bytes the socket took
    std::chrono::steady_clock::time_point since{};  // handed to the socket first
};

// What out sends, from its start.
inline std::string_view toSend(const Output& out) {
    return out.shared.run ? std::string_view(out.shared.run->data(), out.shared.bytes) : std::string_view(out.bytes);
}

// The memory an output holds, with its spare room. Shared answers count as
// if they were the output's own: a client that does not read holds the run
// they are from.
inline std::size_t outputBytes(const Output& out) {
    return sizeof(Output) + out.bytes.capacity() + out.shared.bytes;
}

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
    // For room: takes out up to n connections, the oldest first, that have
    // lingered kLingerBeforeRoom by now, passing each to yield(c) with
    // inLingerQueue cleared; yield says whether that freed a descriptor
    // (one closed already frees none). Returns how many did.
    template <class Yield>
    std::size_t giveWay(std::size_t n, Clock::time_point now, Yield&& yield) {
        std::size_t freed = 0;
        while (freed < n && !entries_.empty() && entries_.front().second - kLingerTime + kLingerBeforeRoom <= now) {
            Connection* c = entries_.front().first;
            entries_.pop_front();
            c->inLingerQueue = false;
            freed += yield(c) ? 1 : 0;
        }
        return freed;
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

// When room is needed (a connection waits and no descriptor is left),
// connections go in this order, each kind the one that has held longest
// for the least done first; while there is room, nothing is closed:
//   1. output its socket has not taken for kWaitedEnoughToClose: a client
//      that does not read (or reads a byte at a time), the longest waiting
//      first;
//   2. input kept without a break for kSlowStretch at a pace of a request
//      in kSlowPace or slower: one request dripped a byte at a time, or
//      requests each sent slowly and the next begun before one ends, so
//      that the connection is never idle or quiet; the slowest first;
//   3. idle ones, the quietest first;
//   4. those with a request begun and no output, quiet for at least
//      kQuietEnoughToClose (closing one that just spoke would only trade it
//      for the next).
// A client that reads its answers and sends its requests at any pace a
// program or a person does is never among the first two.
inline constexpr auto kWaitedEnoughToClose = std::chrono::milliseconds(500);
inline constexpr auto kSlowStretch = std::chrono::seconds(1);
inline constexpr auto kSlowPace = std::chrono::milliseconds(250);

// Where a connection stands in that order: lower goes first.
struct RoomPlace {
    unsigned kind;  // 1 to 4 above
    std::int64_t key;
    friend bool operator<(const RoomPlace& a, const RoomPlace& b) {
        return a.kind != b.kind ? a.kind < b.kind : a.key < b.key;
    }
};

// c's place at now, or none while it may not be closed for room; idle: no
// request begun and no output, quiet: how long it has made no progress.
template <class Connection>
std::optional<RoomPlace> placeForRoom(const Connection* c, bool idle, std::chrono::steady_clock::duration quiet,
                                      std::chrono::steady_clock::time_point now) {
    using std::chrono::nanoseconds;
    if (c->out) {
        const auto waited = now - c->out->since;
        if (waited < kWaitedEnoughToClose) return std::nullopt;
        return RoomPlace{1, -nanoseconds(waited).count()};
    }
    const auto kept = c->input.keptSince();
    if (kept <= now - kSlowStretch) {
        const auto pace = (now - kept) / (std::int64_t(c->input.answersWhileKept()) + 1);
        if (pace >= kSlowPace) return RoomPlace{2, -nanoseconds(pace).count()};
    }
    if (idle) return RoomPlace{3, -nanoseconds(quiet).count()};
    if (quiet >= kQuietEnoughToClose) return RoomPlace{4, -nanoseconds(quiet).count()};
    return std::nullopt;
}

// Closes up to n of book's connections (a ConnectionBook) for room, in
// the order above at now: close(c) must take c out of the book.
template <class Book, class Close>
void makeRoomIn(Book& book, std::size_t n, std::chrono::steady_clock::time_point now, Close&& close) {
    book.makeRoom(
        n,
        [now](const auto* c, bool idle, std::chrono::steady_clock::duration quiet) {
            return placeForRoom(c, idle, quiet, now);
        },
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
