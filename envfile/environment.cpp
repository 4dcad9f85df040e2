#include "envfile/environment.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

extern char** environ;

namespace envfile {
namespace {

// The value of the entry whose name is `name`, or nullptr. An entry's name is
// its text before the first "=", so a name holding "=" or NUL matches none.
// The caller holds the lock.
const char* findValue(std::string_view name) {
    if (name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return nullptr;
    if (name.empty()) return nullptr;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        // Most names differ at their first byte; strncmp stops at the end of
        // a shorter entry.
        if (text[0] == name[0] && std::strncmp(text, name.data(), name.size()) == 0 && text[name.size()] == '=')
            return text + name.size() + 1;
    }
    return nullptr;
}

}  // namespace

namespace detail {

std::shared_mutex& environmentLock() {
    static std::shared_mutex lock;
    return lock;
}

bool environmentHolds(std::string_view name) {
    // Names this thread found before: since none is ever removed, a hash
    // lookup answers for them instead of a scan of the whole environment.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    constexpr std::size_t kMostKnown = 4096;
    thread_local std::unordered_set<std::string, Hash, std::equal_to<>> known;
    if (known.find(name) != known.end()) return true;
    if (findValue(name) == nullptr) return false;
    if (known.size() >= kMostKnown) known.clear();
    known.emplace(name);
    return true;
}

}  // namespace detail

void readEnvironmentVariable(std::string_view name, std::string& out) {
    std::shared_lock lock(detail::environmentLock());
    const char* value = findValue(name);
    if (value == nullptr)
        out.clear();
    else
        out.assign(value);
}

bool isSettableEnvironmentVariable(std::string_view name, std::string_view value) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

bool setEnvironmentVariable(std::string_view name, std::string_view value) {
    if (!isSettableEnvironmentVariable(name, value)) return false;
    const std::string n(name);
    const std::string v(value);
    std::unique_lock lock(detail::environmentLock());
    return ::setenv(n.c_str(), v.c_str(), 1) == 0;
}

}  // namespace envfile
