// How a load asks for the memory it holds, and the count of what a holder
// (a loading thread's buffers, say) holds against it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace envfile {

// How a load asks for the memory it holds: take(bytes) is asked before the
// load holds that many more bytes (the file's bytes read, the values
// expanded, what a thread keeps between loads) and says whether it may;
// give(bytes) hands back what it no longer holds. Every byte taken is given
// back once, but for what a holder keeps for good (HeldMemory::handOver).
// Called on the loading threads, possibly at once.
struct MemoryLease {
    std::function<bool(std::size_t)> take;
    std::function<void(std::size_t)> give;
    // Told of bytes taken that another holder keeps for good from then on
    // (HeldMemory::handOver); may be empty.
    std::function<void(std::size_t)> handOver = nullptr;
};

// What the lease is asked for at least at a time, so that a load that grows
// its buffers little by little asks rarely, and a small file's load not at
// all once its buffers have grown.
inline constexpr std::size_t kLeaseGranuleBytes = 64 * 1024;

// The count of what one holder holds, as malloc gives blocks, and of what
// it has taken from its lease to hold it (in granules, so it may have
// taken more). Without a lease every take is granted; the count is kept
// all the same. Not for sharing between threads.
struct HeldMemory {
    const MemoryLease* lease = nullptr;
    std::size_t taken = 0;  // from the lease
    std::size_t held = 0;
    bool refused = false;  // a take was refused since the last settle

    // Counts bytes more held, asking the lease first for what is not taken
    // yet; false, counting nothing, when the lease refuses.
    bool take(std::size_t bytes);
    // Counts bytes no longer held; they stay taken until settle().
    void give(std::size_t bytes);
    // Gives back to the lease what is taken beyond what is held, and
    // forgets a refusal.
    void settle();
    // Bytes held that go to a holder for good (the environment's copies
    // of the settings a load made): no longer counted here, and never
    // given back to the lease.
    void handOver(std::size_t bytes) {
        held -= bytes;
        taken -= bytes;
        if (lease != nullptr && lease->handOver) lease->handOver(bytes);
    }
};

// The bytes malloc holds for a block of n bytes: its header, rounded up.
inline std::size_t blockBytes(std::size_t n) {
    return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}

// What a string or a vector holds beyond itself: nothing for a short
// string kept inside the object.
inline std::size_t heldBy(const std::string& s) {
    return s.capacity() > std::string().capacity() ? blockBytes(s.capacity() + 1) : 0;
}
template <class T>
std::size_t heldBy(const std::vector<T>& v) {
    return blockBytes(v.capacity() * sizeof(T));
}

// Gives s room for n characters (at least doubling its capacity when it
// grows), the new block taken before it is held and the old one given
// back; false, s unchanged, when refused. held may be nullptr: uncounted.
bool reserveHeld(std::string& s, std::size_t n, HeldMemory* held);

// The same for a vector.
template <class T>
bool reserveHeld(std::vector<T>& v, std::size_t n, HeldMemory* held) {
    if (n <= v.capacity()) return true;
    const std::size_t capacity = std::max(n, 2 * v.capacity());
    const std::size_t before = heldBy(v);
    if (held != nullptr && !held->take(blockBytes(capacity * sizeof(T)))) return false;
    v.reserve(capacity);
    if (held != nullptr) held->give(before);
    return true;
}

// Frees what a string or a vector holds, given back to the count.
template <class Container>
void releaseHeld(Container& c, HeldMemory* held) {
    if (held != nullptr) held->give(heldBy(c));
    Container().swap(c);
}

}  // namespace envfile
