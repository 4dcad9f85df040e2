#include "envfile/environment.hpp"

#include "base/system_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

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

std::shared_mutex& environmentLock() {
    static std::shared_mutex lock;
    return lock;
}

}  // namespace

void forEachEnvironmentName(const std::function<void(std::string_view)>& fn) {
    std::shared_lock lock(environmentLock());
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        if (const char* equals = std::strchr(text, '=')) fn(std::string_view(text, equals - text));
    }
}

void readEnvironmentVariable(std::string_view name, std::string& out) {
    std::shared_lock lock(environmentLock());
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

base::Result<base::Ok> setEnvironmentVariable(std::string_view name, std::string_view value) {
    if (!isSettableEnvironmentVariable(name, value)) return base::Error{"setenv: refused", EINVAL};
    const std::string n(name);
    const std::string v(value);
    std::unique_lock lock(environmentLock());
    if (::setenv(n.c_str(), v.c_str(), 1) != 0) {
        const int error = errno;
        return base::Error{"setenv: " + base::systemErrorText(error), error};
    }
    return base::Ok{};
}

}  // namespace envfile
