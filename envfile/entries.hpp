// EnvEntries: the name-to-value map of one environment file. Both are byte
// strings; assigning a name again replaces its value; the order is the order
// in which names first appeared, which nothing may rely on.
//
// A map that is cleared and filled again keeps its storage, strings
// included, so reading the same file repeatedly allocates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "envfile/memory_lease.hpp"

namespace envfile {

class EnvEntries {
public:
    struct Entry {
        std::string name;
        std::string value;
    };

    // The value for name, or nullptr.
    const std::string* find(std::string_view name) const;
    // The entry for name, or nullptr; one of [begin(), end()).
    const Entry* findEntry(std::string_view name) const;
    std::size_t size() const { return size_; }
    const Entry* begin() const { return entries_.data(); }
    const Entry* end() const { return entries_.data() + size_; }

    // Sets name to value; value's storage is swapped in, so value receives
    // storage to reuse.
    void assign(std::string_view name, std::string& value);
    // The same, the storage it grows (the index, the entries, the name)
    // taken from held before it is held; false, the map unchanged, when
    // held refuses. The value's storage is the caller's to count: it only
    // changes hands.
    bool assign(std::string_view name, std::string& value, HeldMemory* held);
    // Removes every entry, keeping the storage.
    void clear();
    // What the map's storage holds, as heldBy counts it, its kept strings
    // included.
    std::size_t heldBytes() const;

private:
    // Open addressing over entries_. A slot keeps the name's hash beside
    // the entry, so a probe reads an entry only when the hashes agree, and
    // growing never hashes a name again.
    struct Slot {
        std::uint32_t position;  // 0 free, else the entry's position + 1
        std::uint32_t hash;
    };

    static std::uint32_t hashOf(std::string_view name);
    std::size_t slotFor(std::string_view name, std::uint32_t hash) const;  // index_ position
    bool grow(HeldMemory* held);

    std::vector<Entry> entries_;  // the first size_ are in use
    std::size_t size_ = 0;
    std::vector<Slot> index_;
};

}  // namespace envfile
