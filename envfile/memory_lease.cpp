/*
 * Counts what a holder holds against what its lease has granted. Giving bytes lowers only held, so
 * later takes reuse that room unasked until settle() returns the surplus.
 */
#include "envfile/memory_lease.hpp"

namespace envfile {

bool HeldMemory::take(std::size_t bytes) {
    if (held + bytes > taken) {
        const std::size_t wanted = held + bytes - taken;
        // Rounded up to whole granules: from zero, take(100) asks for 65536, which covers later
        // small takes.
        const std::size_t granules = (wanted + kLeaseGranuleBytes - 1) / kLeaseGranuleBytes * kLeaseGranuleBytes;
        std::size_t asked = granules;
        if (lease != nullptr && !lease->take(asked)) {
            // A refused granule may still leave room for the bytes themselves.
            asked = wanted;
            if (granules == wanted || !lease->take(wanted)) {
                refused = true;
                return false;
            }
        }
        taken += asked;
    }
    held += bytes;
    return true;
}

// Clamped at zero, since the unsigned count would otherwise wrap.
void HeldMemory::give(std::size_t bytes) { held -= std::min(bytes, held); }

void HeldMemory::settle() {
    if (taken > held) {
        if (lease != nullptr) lease->give(taken - held);
        taken = held;
    }
    refused = false;
}

bool reserveHeld(std::string& s, std::size_t n, HeldMemory* held) {
    if (n <= s.capacity()) return true;
    const std::size_t capacity = std::max(n, 2 * s.capacity());
    const std::size_t before = heldBy(s);
    // Both blocks exist while reserve copies, so the old one stays counted until afterwards.
    if (held != nullptr && !held->take(blockBytes(capacity + 1))) return false;
    s.reserve(capacity);
    if (held != nullptr) held->give(before);
    return true;
}

}  // namespace envfile
