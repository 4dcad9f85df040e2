/*
 * Keeps names and values in a dense array and finds them through a separate hash table of
 * positions, probed linearly. Lookup and assignment share one probe, which ends at the name's slot
 * or at the free slot where it belongs. Assignment grows the table before probing, and after a
 * clear it refills the leftover entries in order.
 */
#include "envfile/entries.hpp"

#include <algorithm>
#include <cstring>

namespace envfile {

std::uint32_t EnvEntries::hashOf(std::string_view name) {
    // Eight bytes a step: names are short, and a load hashes every name of
    // the file and of the environment.
    std::uint64_t h = 0x9E3779B97F4A7C15u ^ name.size();
    std::size_t at = 0;
    for (; at + 8 <= name.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, name.data() + at, 8);
        h = (h ^ word) * 0xBF58476D1CE4E5B9u;
        h ^= h >> 31;
    }
    if (at < name.size()) {
        // The last eight bytes, overlapping the words already taken, when
        // there are eight; a fixed-size copy compiles to one load.
        std::uint64_t word = 0;
        // For an 11-byte name the loop took bytes 0 to 7 and this takes bytes 3 to 10; a 3-byte
        // "ABC" becomes 0x414243.
        if (name.size() >= 8)
            std::memcpy(&word, name.data() + name.size() - 8, 8);
        else
            for (std::size_t i = at; i < name.size(); ++i) word = word << 8 | static_cast<unsigned char>(name[i]);
        h = (h ^ word) * 0xBF58476D1CE4E5B9u;
    }
    h ^= h >> 29;
    h *= 0x94D049BB133111EBu;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Needs a non-empty index_ whose size is a power of two, for the mask, and at least one free slot,
// or the search for an absent name would not end.
std::size_t EnvEntries::slotFor(std::string_view name, std::uint32_t hash) const {
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = hash & mask;
    for (;; slot = (slot + 1) & mask) {
        const Slot& at = index_[slot];
        if (at.position == 0 || (at.hash == hash && entries_[at.position - 1].name == name)) return slot;
    }
}

const EnvEntries::Entry* EnvEntries::findEntry(std::string_view name) const {
    if (size_ == 0) return nullptr;
    const Slot& at = index_[slotFor(name, hashOf(name))];
    return at.position == 0 ? nullptr : &entries_[at.position - 1];
}

const std::string* EnvEntries::find(std::string_view name) const {
    const Entry* entry = findEntry(name);
    return entry == nullptr ? nullptr : &entry->value;
}

bool EnvEntries::grow(HeldMemory* held) {
    const std::size_t slots = std::max<std::size_t>(32, index_.size() * 2);
    if (held != nullptr && !held->take(blockBytes(slots * sizeof(Slot)))) return false;
    std::vector<Slot> old(slots, Slot{0, 0});
    old.swap(index_);
    if (held != nullptr) held->give(heldBy(old));
    const std::size_t mask = index_.size() - 1;
    // Names in the table are distinct, so a slot moves to the first free place without comparing
    // names.
    for (const Slot& from : old) {
        if (from.position == 0) continue;
        std::size_t slot = from.hash & mask;
        while (index_[slot].position != 0) slot = (slot + 1) & mask;
        index_[slot] = from;
    }
    return true;
}

void EnvEntries::assign(std::string_view name, std::string& value) { (void)assign(name, value, nullptr); }

// With 32 slots the 17th name grows the table first, as 17 * 2 exceeds 32.
bool EnvEntries::assign(std::string_view name, std::string& value, HeldMemory* held) {
    // At most half full, so probes stay short.
    if ((size_ + 1) * 2 > index_.size() && !grow(held)) return false;
    const std::uint32_t hash = hashOf(name);
    // Taken after growing, which replaces index_ and would leave this reference dangling.
    Slot& slot = index_[slotFor(name, hash)];
    if (slot.position != 0) {
        entries_[slot.position - 1].value.swap(value);
        return true;
    }
    if (size_ == entries_.size()) {
        if (!reserveHeld(entries_, size_ + 1, held)) return false;
        entries_.emplace_back();
    }
    Entry& entry = entries_[size_];
    // The last step that can be refused; size_ has not moved, so an entry just appended stays
    // spare for the next new name.
    if (!reserveHeld(entry.name, name.size(), held)) return false;
    ++size_;
    entry.name.assign(name);
    entry.value.swap(value);
    slot = Slot{static_cast<std::uint32_t>(size_), hash};
    return true;
}

std::size_t EnvEntries::heldBytes() const {
    std::size_t bytes = heldBy(entries_) + heldBy(index_);
    for (const Entry& entry : entries_) bytes += heldBy(entry.name) + heldBy(entry.value);
    return bytes;
}

void EnvEntries::clear() {
    // A slot is filled only when size_ rises, so at zero the table is already free.
    if (size_ == 0) return;
    size_ = 0;
    std::fill(index_.begin(), index_.end(), Slot{0, 0});
}

}  // namespace envfile
