#include "base/metrics.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace base::metrics {
namespace {

// Only its thread writes a block, so a load and a store stand in for an
// atomic increment; readers see each counter whole.
struct alignas(64) Block {
    std::array<std::atomic<std::uint64_t>, kCounters> counters{};
    std::array<std::atomic<std::uint64_t>, kStatuses> statuses{};
};

void bump(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

std::mutex& blocksLock() {
    static std::mutex& lock = *new std::mutex;
    return lock;
}

// Never freed: a thread that ends leaves its counts in the totals, so that
// no counter ever goes back.
std::vector<const Block*>& blocks() {
    static std::vector<const Block*>& all = *new std::vector<const Block*>;
    return all;
}

Block*& ownSlot() {
    thread_local Block* block = nullptr;
    return block;
}

Block& own() {
    Block*& block = ownSlot();
    if (block == nullptr) {
        block = new Block;
        const std::lock_guard hold(blocksLock());
        blocks().push_back(block);
    }
    return *block;
}

}  // namespace

namespace detail {

void add(Counter counter) { bump(own().counters[std::size_t(counter)], 1); }

void addStatus(int status, std::uint64_t n) {
    if (status < kFirstStatus || status > kLastStatus) return;
    bump(own().statuses[std::size_t(status - kFirstStatus)], n);
}

}  // namespace detail

void enable() { detail::on = true; }

void muteThisThread() {
    // A block of its own that no total adds up.
    if (ownSlot() == nullptr) ownSlot() = new Block;
}

Totals totals() {
    Totals sum;
    const std::lock_guard hold(blocksLock());
    for (const Block* block : blocks()) {
        for (std::size_t i = 0; i < kCounters; ++i) sum.counters[i] += block->counters[i].load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < kStatuses; ++i) sum.statuses[i] += block->statuses[i].load(std::memory_order_relaxed);
    }
    return sum;
}

}  // namespace base::metrics
