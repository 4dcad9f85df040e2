// How the epoll loop moves a connection's bytes, for ConnectionEngine:
// read and send on non-blocking sockets. A connection is watched
// level-triggered for input (and the peer's end) until a send finds its
// socket full; from then until its output is written, for room to write
// only: its input waits unread meanwhile, so it must not wake each turn.
// Keep-alive requests cost the kernel less watched so than edge-triggered
// (measured), and a socket full is rare.
// Each turn reads every ready connection once before any request is served
// (so that the handler's one file check of the turn comes after all the
// input it answers), then moves each as far as it goes without blocking.
// A connection just accepted is read in the next turn's first phase, as if
// ready, and joins the set only if that leaves it open: a client that sends
// its request with the connection, to be answered and closed, costs the
// kernel no epoll_ctl. One loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "event/connection.hpp"

namespace event {

template <class Io>
class ConnectionEngine;

namespace epoll {

constexpr std::size_t kReadBytes = 16 * 1024;
// Where a turn's reads land before any is served; when it has less than a
// read's room left, the rest of the turn's connections are read as they are
// served.
constexpr std::size_t kArrivalBytes = 16 * kReadBytes;
// How many connections ahead of the one at hand a pass fetches into the
// cache.
constexpr std::size_t kPrefetchAhead = 4;

// Connection::io.
enum IoFlag : std::uint32_t {
    kReadAgain = 1,      // read to its limit, or just accepted: in the list to read next turn
    kWaitingToWrite = 2,  // its socket was full: watched for room to write only
};

// Watches fd in the epoll set for input, level-triggered, with data as the
// event's pointer (the loop's own descriptors). Returns whether it could.
bool watch(int epoll, int fd, void* data);

class EpollIo {
public:
    using Engine = ConnectionEngine<EpollIo>;

    // Each connection is watched in the set epoll; once, before any is
    // started.
    void watchIn(int epoll) { epoll_ = epoll; }

    // For the engine (connection_engine.hpp).
    bool start(Connection* c) {
        c->io |= kReadAgain;
        readAgain_.push_back(c);
        accepted_.push_back(c);
        return true;
    }
    SendResult send(Connection* c);
    void pauseReading(Connection*) {}  // nothing is read while output waits
    void resumeReading(Connection*) {}  // send() watches for input again
    void lingerReading(Connection*) {}  // input is still watched
    bool close(Connection*) { return false; }
    bool busy(const Connection* c) const { return c->io & kReadAgain; }

    // An event for c in this turn's wait.
    void onEvents(Connection* c, std::uint32_t events);
    // After the wait: reads, serves and writes what this turn's events and
    // the last turn's unfinished reads allow.
    void serveTurn(Engine& engine);
    // A connection read to its limit last turn waits for this one: the loop
    // should not wait for an event.
    bool moreToRead() const { return !readAgain_.empty(); }

private:
    struct Ready {
        Connection* connection;
        std::uint32_t events;
    };
    void takeReadAgain(Engine& engine);
    void watchFirstRead(Engine& engine);
    void receiveAll(Engine& engine);
    void serveAll(Engine& engine);
    void moveOn(Engine& engine, Ready& ready);
    std::size_t receive(Engine& engine, Ready& ready, char* into);
    // Watches c for room to write, or again for input (see the top).
    bool watchFor(Connection* c, std::uint32_t events);

    int epoll_ = -1;
    char buffer_[kReadBytes];
    struct Arrival {
        Connection* connection;
        std::string_view bytes;  // in arrivalBytes_
    };
    // Not cleared, so only the pages that input reaches are ever touched.
    std::unique_ptr<char[]> arrivalBytes_{new char[kArrivalBytes]};
    std::size_t arrivalsUsed_ = 0;
    std::vector<Arrival> arrivals_;
    std::vector<Ready> ready_;  // this turn's, in the order events came
    std::vector<Connection*> readAgain_;
    std::vector<Connection*> accepted_;    // since the last turn; in readAgain_ too
    std::vector<Connection*> firstReads_;  // this turn's of them, not yet watched
};

}  // namespace epoll
}  // namespace event
