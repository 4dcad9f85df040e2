// The io_uring loop's connections: what each holds, and how the ring reads,
// writes and closes them. Receives land in the ring's provided buffers;
// what a completion is for rides in its user data. The rules of what a
// connection does next are lifecycle.hpp's; the turn that feeds these
// completions is the loop's (loop_uring.cpp). One loop thread only.
#pragma once

#include <liburing.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "event/acceptor.hpp"
#include "event/connection_book.hpp"
#include "event/lifecycle.hpp"
#include "event/memory_budget.hpp"
#include "event/ring.hpp"
#include "http/connection_input.hpp"

namespace event::uring {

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

// What an idle connection holds: 40 bytes.
struct Connection {
    explicit Connection(int descriptor)
        : fd(descriptor), receiving(false), sending(false), readStopped(false), peerClosed(false),
          closed(false), lingering(false), inLingerQueue(false), drainSeen(false), quietIn(0), heldCode(0), quietSince(0) {}
    int fd;
    std::uint32_t receiving : 1;    // a receive is armed
    std::uint32_t sending : 1;      // a send is in the kernel, using out
    std::uint32_t readStopped : 1;  // receiving stopped while output waits
    std::uint32_t peerClosed : 1;
    std::uint32_t closed : 1;  // descriptor closed; freed once no operation is left
    std::uint32_t lingering : 1;
    std::uint32_t inLingerQueue : 1;
    std::uint32_t drainSeen : 1;  // stopping: idle through a whole turn already
    std::uint32_t quietIn : 2;  // for ConnectionBook
    std::uint32_t heldCode : 8;
    std::uint32_t quietSince : 14;
    std::unique_ptr<Output> out;
    httpd::ConnectionInput input;
    Connection* quietPrev = nullptr;
    Connection* quietNext = nullptr;
};
static_assert(alignof(Connection) > kOpMask);
static_assert(sizeof(Connection) <= 40);

inline std::uint64_t tagged(Connection* c, Op op) { return reinterpret_cast<std::uintptr_t>(c) | op; }
inline Connection* connectionOf(std::uint64_t data) { return reinterpret_cast<Connection*>(data & ~kOpMask); }

class Connections {
public:
    using Clock = std::chrono::steady_clock;

    // The connections submit to ring; gate counts their descriptors.
    Connections(Ring& ring, AcceptGate& gate, ClientMemory& memory)
        : ring_(ring), gate_(gate), book_(memory) {}

    // A connection accepted, with its first receive queued.
    void adopt(int fd);

    // The completions of c's operations.
    void onReceive(Connection* c, const io_uring_cqe& cqe);
    void onSend(Connection* c, int result);

    // The time for this turn's bookkeeping; once a turn, first.
    void tick(Clock::time_point now) {
        book_.tick(now);
        if (spareBytes_ != spareCounted_) {
            book_.holdApart(static_cast<long long>(spareBytes_) - static_cast<long long>(spareCounted_));
            spareCounted_ = spareBytes_;
        }
    }
    // Closes those whose linger is over at now.
    void expireLingering(Clock::time_point now);
    // Closes up to n of the quietest connections to free their descriptors
    // (see ConnectionBook::makeRoom).
    void makeRoom(std::size_t n);
    // Over the memory budget, sheds as shedForMemory says; overBudget() is
    // cheap enough to ask after every completion.
    bool overBudget() const { return book_.overBudget(); }
    void keepWithinBudget();
    // Stopping: an idle connection has had one more turn to bring what its
    // client sent; with nothing come, it closes as refusals close. Each turn.
    void drainIdle();

    // When the loop must look again without an event: the first linger's
    // end, the next trim.
    Clock::time_point nextDeadline() const { return std::min(lingering_.nextDeadline(), book_.trimAt()); }
    bool trimDue(Clock::time_point now) { return book_.trimDue(now); }
    // Connections not yet freed.
    std::size_t live() const { return live_; }

private:
    void armReceive(Connection* c, bool multishot = true);
    void note(Connection* c);
    void onInput(Connection* c, std::string_view bytes);
    bool serve(Connection* c, std::string_view arrival);
    void queueSend(Connection* c);
    void cancel(Connection* c, Op op);
    void afterOutput(Connection* c);
    void startLinger(Connection* c);
    void closeNow(Connection* c);
    void releaseIfDone(Connection* c);
    void shedQuietly(Connection* c);
    void shed(Connection* c);
    std::unique_ptr<Output> takeOutput();
    void giveBack(std::unique_ptr<Output> out);

    // Spare output buffers kept for the next answers: enough for every
    // connection of a busy loop to have an answer in flight (a buffer freed
    // and made again for each answer costs more than the answer), of which
    // a few may have grown for a batch of pipelined answers.
    static constexpr std::size_t kSpareOutputs = 4096;
    static constexpr std::size_t kSmallOutputBytes = 4 * 1024;
    static constexpr std::size_t kLargeSpareOutputs = 32;

    Ring& ring_;
    AcceptGate& gate_;
    ConnectionBook<Connection> book_;
    LingerQueue<Connection> lingering_;
    std::vector<std::unique_ptr<Output>> spareOutputs_;
    std::size_t spareBytes_ = 0;    // what the spares hold
    std::size_t spareCounted_ = 0;  // of it, in the book
    std::size_t live_ = 0;
};

}  // namespace event::uring
