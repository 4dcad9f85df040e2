// What the process may hold for its clients: the bytes kept for unfinished
// requests and the output their sockets have not taken, counted together.
// A client can make the process hold memory only by sending or by not
// reading; beyond the budget the loops close the connections that hold the
// most for the longest, so that no client can exhaust the process.
#pragma once

#include <atomic>
#include <cstddef>

namespace event {

// The memory this process may use: the smallest of its cgroup's limit (v2
// memory.max, or v1 memory.limit_in_bytes), RLIMIT_AS, RLIMIT_DATA and the
// machine's physical memory.
std::size_t usableMemoryBytes();

// A quarter of usableMemoryBytes(): the rest stays for the program itself,
// its threads' stacks and the allocator's own reserve.
std::size_t clientMemoryBudgetBytes();

// What the whole process holds for its clients at a moment, against one
// limit: every loop's connections (kept input, answers being built and
// sent, answers dropped whose sends have not ended yet) and the environment
// file's loads. A loop counts its connections in a tally of its own and
// brings it here in steps of kPublishBytes, so that small requests write no
// shared cache line; what is about to be held for long, or in one large
// piece, is taken here first. Any thread.
class ClientMemory {
public:
    // A loop may hold this much more, or less, than it has brought here.
    static constexpr std::size_t kPublishBytes = 64 * 1024;

    explicit ClientMemory(std::size_t limitBytes) : limit_(limitBytes) {}

    // Counts bytes as held if they fit beside what is held now, leaving
    // `leave` of the limit free.
    bool take(std::size_t bytes, std::size_t leave = 0) {
        std::size_t now = held_.load(std::memory_order_relaxed);
        do {
            if (now + bytes + leave > limit_) return false;
        } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        return true;
    }
    // Bytes held already, or no longer (a negative change), whether or not
    // they fit.
    void add(long long change) { held_.fetch_add(std::size_t(change), std::memory_order_relaxed); }
    void give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::size_t heldBytes() const { return held_.load(std::memory_order_relaxed); }
    std::size_t limitBytes() const { return limit_; }

    // How many loops draw on it; once, before they run.
    void setLoops(std::size_t loops) { floorPerLoop_ = limit_ / (2 * (loops == 0 ? 1 : loops)); }
    // What a loop may hold whatever the others do: half its even share.
    // Over the budget, a loop that holds no more than this sheds nothing,
    // so that loops holding little never pay for one that holds much.
    std::size_t floorPerLoopBytes() const { return floorPerLoop_; }

private:
    std::atomic<std::size_t> held_{0};
    const std::size_t limit_;
    std::size_t floorPerLoop_ = limit_ / 2;
};

// The process's own, limited to clientMemoryBudgetBytes() at its first use.
ClientMemory& clientMemory();

// Keeps the allocator's reserve of address space small, and what it keeps
// of freed memory after a burst. Call once at start.
void tuneAllocator();

// Gives the pages of freed memory back to the system, so that a burst of
// requests leaves nothing behind while others still hold theirs; for after
// a burst, since it walks every free block.
void releaseFreeMemory();

}  // namespace event
