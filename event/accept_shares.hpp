// How the loops share the connections of the one listener they all accept
// from, where they share one (a socket handed over); loops with a listener
// each take what the kernel's split gives them. Woken one at a time
// (EPOLLEXCLUSIVE), the loop that is awake when a burst of connections comes
// takes most of it: two loops held 65 and 35 of 100 kept-alive connections,
// and the clients of the fuller one waited the longer for it. So each loop
// counts what it has accepted, and a loop that has accepted more than
// kAcceptLead beyond the fewest of the loops that wait for events leaves
// what waits to that one, asking it to accept (and waking it). Only a loop
// that waits is asked: one inside a long turn (a large file's load, a wait
// for room) would leave the listener's queue untaken meanwhile, where the
// loop that asks can take it now. Accepts are counted rather than open
// connections: one atomic add an accept, and it splits both kinds of load
// evenly, kept-alive connections (opened once) and one request per
// connection (whose accepts are the load).
// A loop asked takes what waits even if it leads by then: what waits is
// always someone's to take.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace event {

// Accepts a loop may lead the loop with fewest by before it passes on.
inline constexpr std::uint64_t kAcceptLead = 8;

class AcceptShares {
public:
    explicit AcceptShares(std::size_t loops) : loops_(loops), shares_(new Share[loops]) {}

    // Loop `loop` accepted a connection. Its own thread.
    void accepted(std::size_t loop) { shares_[loop].accepted.fetch_add(1, std::memory_order_relaxed); }

    // The loop that should take what waits on the listener now: `loop`
    // itself, unless it leads by more than kAcceptLead the loop with fewest
    // accepts among those for which waits(i) is true (the lowest-numbered
    // of those with fewest). Any thread.
    template <class Waits>
    std::size_t takerFor(std::size_t loop, Waits&& waits) const {
        std::size_t least = loop;
        std::uint64_t fewest = shares_[loop].accepted.load(std::memory_order_relaxed);
        const std::uint64_t mine = fewest;
        for (std::size_t i = 0; i < loops_; ++i) {
            const std::uint64_t n = shares_[i].accepted.load(std::memory_order_relaxed);
            if (n < fewest && i != loop && waits(i)) {
                fewest = n;
                least = i;
            }
        }
        return mine > fewest + kAcceptLead ? least : loop;
    }

    // Asks loop `loop` to accept at its next turn, whatever it leads by
    // then (the caller then wakes it); takeAsk, on that loop's thread, says
    // whether it was asked since it last looked.
    void ask(std::size_t loop) { shares_[loop].asked.store(true, std::memory_order_release); }
    bool takeAsk(std::size_t loop) {
        Share& share = shares_[loop];
        return share.asked.load(std::memory_order_relaxed) && share.asked.exchange(false, std::memory_order_acquire);
    }

private:
    // Each loop writes only its own, on a line of its own.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> accepted{0};
        std::atomic<bool> asked{false};
    };
    const std::size_t loops_;
    std::unique_ptr<Share[]> shares_;
};

}  // namespace event
