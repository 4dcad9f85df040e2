#include "envfile/entries.hpp"

#include <algorithm>
#include <functional>

namespace envfile {

std::size_t EnvEntries::slotFor(std::string_view name) const {
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = std::hash<std::string_view>{}(name) & mask;
    while (index_[slot] != 0 && entries_[index_[slot] - 1].name != name) slot = (slot + 1) & mask;
    return slot;
}

const std::string* EnvEntries::find(std::string_view name) const {
    if (size_ == 0) return nullptr;
    const std::uint32_t at = index_[slotFor(name)];
    return at == 0 ? nullptr : &entries_[at - 1].value;
}

void EnvEntries::grow() {
    index_.assign(std::max<std::size_t>(32, index_.size() * 2), 0);
    for (std::size_t i = 0; i < size_; ++i) index_[slotFor(entries_[i].name)] = static_cast<std::uint32_t>(i + 1);
}

void EnvEntries::assign(std::string_view name, std::string& value) {
    // At most half full, so probes stay short.
    if ((size_ + 1) * 2 > index_.size()) grow();
    const std::size_t slot = slotFor(name);
    if (index_[slot] != 0) {
        entries_[index_[slot] - 1].value.swap(value);
        return;
    }
    if (size_ == entries_.size()) entries_.emplace_back();
    Entry& entry = entries_[size_++];
    entry.name.assign(name);
    entry.value.swap(value);
    index_[slot] = static_cast<std::uint32_t>(size_);
}

void EnvEntries::clear() {
    if (size_ == 0) return;
    size_ = 0;
    std::fill(index_.begin(), index_.end(), 0);
}

}  // namespace envfile
