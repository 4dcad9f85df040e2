// How the io_uring loop moves a connection's bytes, for ConnectionEngine:
// receives land in the ring's provided buffers; sends are submissions whose
// completions say what the socket took; what a completion is for rides in
// its user data. One loop thread only.
#pragma once

#include <liburing.h>

#include <cstdint>

#include "event/connection.hpp"
#include "event/ring.hpp"

namespace event {

template <class Io>
class ConnectionEngine;

namespace uring {

// What a completion is for, in the low bits of its user data; the rest is
// a Connection pointer (or nothing).
enum Op : std::uint64_t {
    kReceive = 1,
    kSend = 2,
    kListenerReady = 3,
    kIgnore = 4,
    kWake = 5,  // a stop, or another loop asking for room
};
constexpr std::uint64_t kOpBits = 3;
constexpr std::uint64_t kOpMask = (1u << kOpBits) - 1;
static_assert(alignof(Connection) > kOpMask);

inline std::uint64_t tagged(Connection* c, Op op) { return reinterpret_cast<std::uintptr_t>(c) | op; }
inline Connection* connectionOf(std::uint64_t data) { return reinterpret_cast<Connection*>(data & ~kOpMask); }

// Connection::io. A send is in flight exactly while c->out exists: every
// output is handed to the ring as soon as it is made, and given back once
// its last send ends.
enum IoFlag : std::uint32_t {
    kReceiving = 1,    // a receive is armed
    kReadStopped = 2,  // receiving stopped while output waits
};

class UringIo {
public:
    using Engine = ConnectionEngine<UringIo>;

    explicit UringIo(Ring& ring) : ring_(ring) {}

    // For the engine (connection_engine.hpp).
    bool start(Connection* c);
    SendResult send(Connection* c);
    void pauseReading(Connection* c);
    void resumeReading(Connection* c);
    void lingerReading(Connection* c);
    bool close(Connection* c);
    bool busy(const Connection* c) const { return (c->io & kReceiving) || c->out; }

    // A completion of a connection's operation, told to engine; false,
    // doing nothing, for one that is not a connection's (the loop's own).
    bool complete(Engine& engine, const io_uring_cqe& cqe);

private:
    void onReceive(Engine& engine, Connection* c, const io_uring_cqe& cqe);
    void armReceive(Connection* c, bool multishot = true);
    void cancel(Connection* c, Op op);

    Ring& ring_;
};

}  // namespace uring
}  // namespace event
