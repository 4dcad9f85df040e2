// The epoll loop's connections: what each holds, and how their bytes move
// through read and send on non-blocking sockets. A connection is watched
// level-triggered for input (and the peer's end) until a send finds its
// socket full; from then until its output is written, for room to write
// only: its input waits unread meanwhile, so it must not wake each turn.
// Keep-alive requests cost the kernel less watched so than edge-triggered
// (measured), and a socket full is rare.
// Each turn reads every ready connection once before any request is served
// (so that the handler's one file check of the turn comes after all the
// input it answers), then moves each as far as it goes without blocking.
// The rules of what a connection does next are lifecycle.hpp's; the turn
// that feeds the events is the loop's (loop_epoll.cpp). One loop thread
// only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event/acceptor.hpp"
#include "event/connection_book.hpp"
#include "event/lifecycle.hpp"
#include "event/memory_budget.hpp"
#include "http/connection_input.hpp"

namespace event::epoll {

constexpr std::size_t kReadBytes = 16 * 1024;
// Where a turn's reads land before any is served; when it has less than a
// read's room left, the rest of the turn's connections are read as they are
// served.
constexpr std::size_t kArrivalBytes = 16 * kReadBytes;
// How many connections ahead of the one at hand a pass fetches into the
// cache.
constexpr std::size_t kPrefetchAhead = 4;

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
    std::uint32_t queued : 1;   // in the list of connections to read again
    std::uint32_t quietIn : 2;  // for ConnectionBook
    std::uint32_t heldCode : 8;
    std::uint32_t quietSince : 14;
    std::unique_ptr<Output> out;  // what a full socket left; while there is any, c is watched for output
    httpd::ConnectionInput input;
    Connection* quietPrev = nullptr;
    Connection* quietNext = nullptr;
};
static_assert(sizeof(Connection) <= 40);

// Watches fd in the epoll set for input, output and the peer's end,
// edge-triggered, with data as the event's pointer (the loop's own
// descriptors). Returns whether it could.
bool watch(int epoll, int fd, void* data);

class Connections {
public:
    using Clock = std::chrono::steady_clock;

    // gate counts their descriptors; each is watched in the set epoll.
    Connections(AcceptGate& gate, ClientMemory& memory) : gate_(gate), book_(memory) {}
    void watchIn(int epoll) { epoll_ = epoll; }

    // A connection accepted; closed at once if it cannot be watched.
    void adopt(int fd);
    // An event for c in this turn's wait.
    void onEvents(Connection* c, std::uint32_t events);

    // The time for this turn's bookkeeping; once a turn, first.
    void tick(Clock::time_point now) { book_.tick(now); }
    // After the wait: reads, serves and writes what this turn's events and
    // the last turn's unfinished reads allow.
    void serveTurn();
    // A connection read to its limit last turn waits for this one: the loop
    // should not wait for an event.
    bool moreToRead() const { return !again_.empty(); }
    // Closes those whose linger is over at now.
    void expireLingering(Clock::time_point now);
    // Closes up to n of the quietest connections to free their descriptors
    // (see ConnectionBook::makeRoom).
    void makeRoom(std::size_t n);
    // Over the memory budget, sheds as shedForMemory says.
    void keepWithinBudget();
    // Stopping: each idle connection is read once more and what came is
    // served; with nothing come, it closes as refusals close. Each turn.
    void drainIdle();
    // Last in a turn: frees the connections closed in it, and a large
    // answer's buffer (a long path's 301) is not kept for the next.
    void endTurn();

    // When the loop must look again without an event: the first linger's
    // end, the next trim.
    Clock::time_point nextDeadline() const { return std::min(lingering_.nextDeadline(), book_.trimAt()); }
    bool trimDue(Clock::time_point now) { return book_.trimDue(now); }
    // Connections not yet freed.
    std::size_t live() const { return live_; }

private:
    void takeAgain();
    void receiveAll();
    void serveAll();
    void step(Connection* c);
    std::size_t receive(Connection* c, char* into);
    bool readOnce(Connection* c);
    // What the socket does not take is kept: moved into c->out when c
    // has none.
    bool write(Connection* c, std::string& bytes, std::size_t sent = 0);
    bool answer(Connection* c, std::string& out);
    bool afterOutput(Connection* c);
    // Watches c for room to write, or again for input (see the top).
    void watchFor(Connection* c, std::uint32_t events);
    void startLinger(Connection* c);
    void closeNow(Connection* c);
    void release(Connection* c);
    void shedQuietly(Connection* c);
    void shed(Connection* c);

    AcceptGate& gate_;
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
    ConnectionBook<Connection> book_;
    std::size_t live_ = 0;
};

}  // namespace event::epoll
