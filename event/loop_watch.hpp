// What each event loop shows of itself to a watcher on another thread: when
// its turn began, whether it waits for events with nothing else to do, and
// how many connections it holds in each state. A loop writes only its own,
// on a cache line of its own, with relaxed stores once a turn; a watcher
// (the admin port's liveness and metrics) reads them any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace event {

// A loop that neither waits nor has begun a turn for this long is stalled:
// far beyond any turn's work, a large file's load and its wait for room
// included, even under a sanitizer.
inline constexpr auto kStalledAfter = std::chrono::seconds(10);

struct alignas(64) LoopWatch {
    using Clock = std::chrono::steady_clock;

    // Before the loop waits for events: it has nothing to do until one
    // comes, however long that takes.
    void waiting() { waiting_.store(true, std::memory_order_relaxed); }
    // A turn begins at now.
    void turnBegins(Clock::time_point now) {
        turnAt_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        waiting_.store(false, std::memory_order_relaxed);
    }
    // The loop's connections now, at the end of a turn.
    void holds(std::size_t idle, std::size_t busy, std::size_t closing) {
        idle_.store(std::uint32_t(idle), std::memory_order_relaxed);
        busy_.store(std::uint32_t(busy), std::memory_order_relaxed);
        closing_.store(std::uint32_t(closing), std::memory_order_relaxed);
    }

    // Whether the loop is stalled at now (see kStalledAfter); not before
    // its first turn.
    bool stalled(Clock::time_point now) const {
        if (waiting_.load(std::memory_order_relaxed)) return false;
        const Clock::rep at = turnAt_.load(std::memory_order_relaxed);
        return at != 0 && now - Clock::time_point(Clock::duration(at)) > kStalledAfter;
    }
    // Whether the loop waits for events now, with nothing else to do.
    bool waitingForEvents() const { return waiting_.load(std::memory_order_relaxed); }
    std::size_t idle() const { return idle_.load(std::memory_order_relaxed); }
    std::size_t busy() const { return busy_.load(std::memory_order_relaxed); }
    std::size_t closing() const { return closing_.load(std::memory_order_relaxed); }

private:
    std::atomic<Clock::rep> turnAt_{0};
    std::atomic<bool> waiting_{false};
    std::atomic<std::uint32_t> idle_{0};
    std::atomic<std::uint32_t> busy_{0};
    std::atomic<std::uint32_t> closing_{0};
};

}  // namespace event
