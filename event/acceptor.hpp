// When a loop may take another connection from its listening socket, which
// every loop accepts from, or which is its own. Three things stop them: a
// pause after an accept failure, shared by all loops, the descriptor
// reserve, and, on a listener every loop accepts from, another loop
// accepting at that moment. The reserve keeps enough descriptors free for
// the handler on every loop to open a file at once (this service's handler
// reads one on every request), so that no request finds the table full of
// connections this process accepted.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "event/accept_shares.hpp"

namespace event {

inline constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
inline constexpr auto kMaxAcceptPause = std::chrono::seconds(1);

// The descriptors this process may have open (the soft RLIMIT_NOFILE;
// 1024 where it cannot be read or is unlimited), and the numbers of those
// open now. A descriptor's number must be below the limit, so one open at
// or above it (inherited, say) takes no place a new one could have.
struct DescriptorUse {
    std::size_t limit = 1024;
    std::vector<std::size_t> open;
};
DescriptorUse descriptorUse();

// Sizes the reserve for `use`: `needed` descriptors, which stay free under
// any limit (what the loops open besides their connections), and up to
// `mostSpare` more, cut under a small limit to a quarter of what is left
// beside the open ones and `needed`, so that connections always keep most
// of it. The limit can serve when at least one connection fits beside the
// open ones and `needed`; otherwise the error, with EMFILE, is
// "open files limit L is too low: at least N are needed", N being the
// smallest limit that can.
base::Result<std::size_t> descriptorReserve(const DescriptorUse& use, std::size_t needed, std::size_t mostSpare);

class AcceptGate {
public:
    using Clock = std::chrono::steady_clock;

    // reserve: descriptors kept free beyond those open now (see
    // descriptorReserve); acceptors: the loops that accept, numbered from 0.
    AcceptGate(std::size_t reserve, std::size_t acceptors);
    // A gate for at most `places` connections, whatever the limit: for a
    // listener whose descriptors the service's reserve already keeps.
    struct Places {
        std::size_t count;
    };
    AcceptGate(Places places, std::size_t acceptors);

    // Takes a place for one more connection of loop `loop` if it fits
    // beside those open without eating into the reserve; closed(loop) gives
    // it back. Places are taken before accepting, so that loops accepting
    // at once never take more than there is room for. Any thread, any loop
    // number (a number past the last counts as the last).
    //
    // Each loop keeps a few places spare, taken from the count in a batch
    // and given back to its own stock on a close: with one request per
    // connection every loop would otherwise write one shared count at every
    // accept and every close, and wait for it to come from the CPU that
    // wrote it last. A spare place is nobody's connection: near the limit
    // places are taken one at a time, and where none is left to take, a
    // loop takes one from another loop's stock, so the last place goes to
    // whichever loop asks for it, as without the stocks.
    bool reserve(std::size_t loop = 0);
    void closed(std::size_t loop = 0);

    // One loop accepts at a time. Loops that call accept4 on the one
    // listener at once contend for its socket lock in the kernel: they
    // sleep on it, and each let-go wakes them. With four loops and one
    // request per connection that cost a tenth of what they served. Returns
    // false, taking nothing, while another loop accepts; endAccepting lets
    // go. Any loop thread.
    bool beginAccepting() {
        return !accepting_.load(std::memory_order_relaxed) && !accepting_.exchange(true, std::memory_order_acquire);
    }
    void endAccepting() { accepting_.store(false, std::memory_order_release); }
    // Connections that fit beside the reserve.
    std::size_t capacity() const { return capacity_; }
    // Connections open now, with the places being taken this moment.
    std::size_t inUse() const;

    // After an accept failure with a temporary error (EMFILE, ENFILE,
    // ENOBUFS, ENOMEM; the reserve reached counts as EMFILE) at `now`, when
    // no pause is on: writes "http: Accept error: accept4: TEXT; retrying
    // in PAUSE" and begins a pause for every loop, 5ms after the first
    // failure, doubling per failure in a row up to 1s. A failure during a
    // pause (another loop's, met at the same moment) is the same failure:
    // it neither logs nor lengthens the pause. Any loop thread.
    struct Pause {
        Clock::time_point until;
        bool began;  // this failure began it
    };
    Pause failed(int error, Clock::time_point now);
    // A connection was accepted: the next failure pauses 5ms again.
    void succeeded() {
        if (failing_.load(std::memory_order_relaxed)) forgetFailures();
    }
    // When the pause on now ends; a time already past when none is on.
    Clock::time_point pausedUntil() const {
        return Clock::time_point(Clock::duration(pausedUntil_.load(std::memory_order_acquire)));
    }

    // A loop that accepts will not accept again (it stops). The listener
    // may be closed once every one has: until then one may be inside
    // accept4 on it, or about to be.
    void acceptorDone() { acceptors_.fetch_sub(1, std::memory_order_acq_rel); }
    bool acceptorsDone() const { return acceptors_.load(std::memory_order_acquire) == 0; }

private:
    void forgetFailures();
    std::atomic<std::size_t>& stockOf(std::size_t loop) { return stocks_[std::min(loop, loops_ - 1)].spare; }
    bool takeSpare(std::atomic<std::size_t>& spare);

    // Places a loop takes from the count at once, and the most it keeps
    // spare.
    static constexpr std::size_t kStockBatch = 16;
    static constexpr std::size_t kMostSpare = 2 * kStockBatch;
    struct alignas(64) Stock {
        std::atomic<std::size_t> spare{0};
    };

    std::size_t capacity_;  // connections that fit beside the reserve
    // Places taken: the connections' and the stocks' spares.
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> acceptors_;
    std::mutex lock_;                     // for the pause
    std::chrono::milliseconds pause_{0};  // the last one, 0 after a success
    std::atomic<bool> failing_{false};    // pause_ is not 0
    // Apart from the counts every accept and close writes.
    alignas(64) std::atomic<bool> accepting_{false};
    std::atomic<Clock::rep> pausedUntil_{Clock::time_point::min().time_since_epoch().count()};
    std::size_t loops_;
    std::unique_ptr<Stock[]> stocks_;
};

// Whether other loops accept from the same listener.
enum class ListenerUse {
    kShared,  // they take turns (AcceptGate::beginAccepting)
    kOwn,     // no other does: no turns
};

// Accepts from the listening socket (non-blocking) for one loop, pausing
// as the gate says. The loop's own thread only; each loop has one.
class Acceptor {
public:
    using Clock = std::chrono::steady_clock;

    // flags: for accept4, e.g. SOCK_CLOEXEC; each accept is counted in
    // shares, when given, as loop `loop`'s.
    Acceptor(int listenFd, AcceptGate& gate, int flags, AcceptShares* shares = nullptr, std::size_t loop = 0,
             ListenerUse use = ListenerUse::kShared)
        : fd_(listenFd), gate_(gate), flags_(flags), shares_(shares), loop_(loop), use_(use) {}

    // Accepts until nothing waits or `most` are taken, passing each
    // descriptor to take. Stops early for a pause (this loop's failure or
    // another's), or for a failure that no pause cures. The limit leaves
    // what waits to the other loops too, where they share the listener.
    // While another loop accepts from a shared one
    // (AcceptGate::beginAccepting), takes nothing: neither drained nor
    // paused, so the caller looks again next turn.
    void acceptAll(const std::function<void(int)>& take, std::size_t most = std::size_t(-1));

    // Nothing waits: the caller watches the listener before calling again.
    // Neither drained nor paused: call again next turn.
    bool drained() const { return drained_; }
    // A pause is on until pausedUntil(); call acceptAll again then.
    bool paused() const { return paused_; }
    Clock::time_point pausedUntil() const { return pausedUntil_; }
    // Whether this loop's failure has begun a pause since the last call for
    // want of descriptors (the reserve reached, or the process's or the
    // system's table full): closing quiet connections would make room. True
    // once per such pause, in one loop.
    bool takeRoomWanted() { return std::exchange(roomWanted_, false); }
    // Accepting failed for good.
    const std::optional<base::Error>& failure() const { return failure_; }

private:
    const int fd_;
    AcceptGate& gate_;
    const int flags_;
    AcceptShares* const shares_;
    const std::size_t loop_;
    const ListenerUse use_;
    bool drained_ = false;
    bool paused_ = false;
    bool roomWanted_ = false;
    Clock::time_point pausedUntil_{};
    std::optional<base::Error> failure_;
};

}  // namespace event
