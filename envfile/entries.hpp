// EnvEntries: the name-to-value map of one environment file. Both are byte
// strings; assigning a name again replaces its value; no order is kept.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace envfile {

// Lets lookups take a string_view without building a string.
struct EntryNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using EnvEntries = std::unordered_map<std::string, std::string, EntryNameHash, std::equal_to<>>;

}  // namespace envfile
