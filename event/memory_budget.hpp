// What the process may hold for its clients and its environment file: the
// bytes kept for unfinished requests, the output their sockets have not
// taken, and the file's loads, counted together against one plan. A client
// can make the process hold memory only by sending or by not reading;
// beyond the budget, or when the file needs the room, the loops close the
// connections that hold the most for the longest, so that no client can
// exhaust the process or keep the file from loading.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace event {

// The memory this process may use: the smallest of its cgroup's limit (v2
// memory.max, or v1 memory.limit_in_bytes), RLIMIT_AS, RLIMIT_DATA and the
// machine's physical memory.
std::size_t usableMemoryBytes();

// How the memory the process may use is shared out, one rule for the
// service and for its check tool alike:
//   the program's own     8 MiB, and 1 MiB for each loop (its ring, its
//                         stack, its allocator cache, the small loads it
//                         keeps), at least an eighth of all (the
//                         allocator's slack, the kernel's buffers);
//   the pool              the rest: what clients and the environment file
//                         make it hold together (connections, answers,
//                         the file's loads and the environment's copies of
//                         what the file set);
//   connections           a quarter of all at most, of the pool: clients
//                         that hold much for long are shed past it, and
//                         sooner while the file needs the room.
struct MemoryPlan {
    std::size_t poolBytes;
    std::size_t connectionBytes;
    std::size_t loops;  // the plan is for
};
MemoryPlan planMemory(std::size_t usableBytes, std::size_t loops);
// This process's: usableMemoryBytes(), and the loops its CPUs and quota
// give (loopCpus).
MemoryPlan processMemoryPlan();

// Whether loads of a file fit beside an idle service under plan: a load that holds peakBytes at its peak, the environment's
// copies included (as envfile::loadPeakBytes counts it), with each loop's
// small change besides. One load is in flight at a time once a file is
// large (api/file_loads.hpp), so loops do not multiply it. Where this is
// false the service answers 503 to every request, as its check tool says.
bool loadFits(const MemoryPlan& plan, std::size_t peakBytes);

// What the whole process holds for its clients at a moment, against the
// plan: every loop's connections (kept input, answers being built and
// sent, answers dropped whose sends have not ended yet, spare buffers)
// and, apart, the environment file's loads with what they set. A loop
// counts its connections in a tally of its own and brings it here in steps
// of kPublishBytes, so that small requests write no shared cache line;
// what is about to be held for long, or in one large piece, is taken here
// first. Any thread.
class ClientMemory {
public:
    // A loop may hold this much more, or less, than it has brought here.
    static constexpr std::size_t kPublishBytes = 64 * 1024;

    explicit ClientMemory(const MemoryPlan& plan)
        : pool_(plan.poolBytes), connectionCap_(std::min(plan.connectionBytes, plan.poolBytes)) {
        setLoops(plan.loops);
        setLimit(connectionCap_);
    }
    // A pool that connections may fill, for one loop.
    explicit ClientMemory(std::size_t limitBytes) : ClientMemory(MemoryPlan{limitBytes, limitBytes, 1}) {}

    // Connections: counts bytes as held if they fit beside what is held
    // now.
    bool take(std::size_t bytes) {
        const std::size_t limit = limitBytes();
        std::size_t now = held_.load(std::memory_order_relaxed);
        do {
            if (now + bytes > limit) return false;
        } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        return true;
    }
    // Bytes held already, or no longer (a negative change), whether or not
    // they fit.
    void add(long long change) { held_.fetch_add(std::size_t(change), std::memory_order_relaxed); }
    void give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

    // What connections hold, and may hold now: their cap, less what the
    // file needs of the pool (keepRoomForFile).
    std::size_t heldBytes() const { return held_.load(std::memory_order_relaxed); }
    std::size_t limitBytes() const { return limit_.load(std::memory_order_relaxed); }

    // The file: counts bytes as held if they fit in the pool beside all
    // that is held now, connections included.
    bool takeForFile(std::size_t bytes) {
        std::size_t now = files_.load(std::memory_order_relaxed);
        do {
            if (now + bytes + heldBytes() > pool_) return false;
        } while (!files_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        return true;
    }
    void addForFile(std::size_t bytes) { files_.fetch_add(bytes, std::memory_order_relaxed); }
    void giveForFile(std::size_t bytes) { files_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t fileBytes() const { return files_.load(std::memory_order_relaxed); }
    // What the file needs of the pool from now on: what it holds between
    // loads and the room its next load takes. Connections are held to the
    // rest, and the loops shed what passes it; but never to less than an
    // eighth of their cap, which honest clients' requests in flight fit
    // in many times over, so that the file's need sheds those that hold
    // much, not every client that has a request under way.
    void keepRoomForFile(std::size_t bytes) {
        const std::size_t left = bytes >= pool_ ? 0 : pool_ - bytes;
        setLimit(std::clamp(left, connectionCap_ / 8, connectionCap_));
    }
    std::size_t poolBytes() const { return pool_; }

    // How many loops draw on it, where not as planned; once, before they
    // run.
    void setLoops(std::size_t loops) {
        loops_ = loops == 0 ? 1 : loops;
        setLimit(limitBytes());
    }
    std::size_t loops() const { return loops_; }
    // What a loop may hold whatever the others do: half its even share of
    // the limit. Over the budget, a loop that holds no more than this
    // sheds nothing, so that loops holding little never pay for one that
    // holds much. Read after every event: a load of a line that changes
    // only with the file's needs.
    std::size_t floorPerLoopBytes() const { return floor_.load(std::memory_order_relaxed); }

private:
    void setLimit(std::size_t limit) {
        limit_.store(limit, std::memory_order_relaxed);
        floor_.store(limit / (2 * loops_), std::memory_order_relaxed);
    }

    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> files_{0};
    const std::size_t pool_;
    const std::size_t connectionCap_;
    std::size_t loops_ = 1;
    // Apart from the counts every loop writes.
    alignas(64) std::atomic<std::size_t> limit_{0};
    std::atomic<std::size_t> floor_{0};
};

// The process's own, planned by processMemoryPlan() at its first use.
ClientMemory& clientMemory();

// Keeps the allocator's reserve of address space small, and what it keeps
// of freed memory after a burst. Call once at start.
void tuneAllocator();

// Gives the pages of freed memory back to the system, so that a burst of
// requests leaves nothing behind while others still hold theirs; for after
// a burst, since it walks every free block.
void releaseFreeMemory();

}  // namespace event
